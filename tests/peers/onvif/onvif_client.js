// A real ONVIF client (the onvif package from the npm registry) as a peer of the
// unit: finds it by a WS-Discovery multicast probe, connects with the web account,
// reads device information, capabilities, profiles and the stream URI, sets the
// clock, and tries the same change with a wrong password. Prints one JSON object.
// Usage: node onvif_client.js PASSWORD
'use strict';
const path = require('path');
const onvif = require(path.join(__dirname, 'node_modules', 'onvif'));

const password = process.argv[2];
const result = {};

function finish(error) {
  if (error) result.error = String(error && error.message || error);
  process.stdout.write(JSON.stringify(result) + '\n');
  process.exit(0);
}

setTimeout(() => finish('time-out'), 60000).unref();

onvif.Discovery.probe({timeout: 4000, resolve: false}, (err, answers) => {
  if (err) return finish(err);
  result.discovered = answers.map(a => {
    const match = a.probeMatches.probeMatch;
    return {address: match.endpointReference.address, xaddrs: match.XAddrs};
  });
  const url = new URL(result.discovered.length ? result.discovered[0].xaddrs : 'http://none/');
  const cam = new onvif.Cam({hostname: url.hostname, port: 80, username: 'admin', password, timeout: 15000},
    function (err) {
      if (err) return finish(err);
      result.profiles = this.profiles.map(p => ({token: p.$.token, name: p.name,
        width: p.videoEncoderConfiguration.resolution.width}));
      result.capabilities = {media: this.capabilities && this.capabilities.media.XAddr};
      this.getDeviceInformation((err, info) => {
        if (err) return finish(err);
        result.device = info;
        this.getStreamUri({protocol: 'RTSP', profileToken: result.profiles[0].token}, (err, stream) => {
          if (err) return finish(err);
          result.uri = stream.uri;
          const when = new Date(Date.UTC(2031, 1, 3, 4, 5, 6));
          this.setSystemDateAndTime({dateTimeType: 'Manual', dateTime: when}, (err) => {
            result.set_time = err ? String(err.message || err) : 'ok';
            const intruder = new onvif.Cam({hostname: url.hostname, port: 80, username: 'admin',
              password: 'wrong', timeout: 15000, autoconnect: false});
            intruder.setSystemDateAndTime({dateTimeType: 'Manual', dateTime: new Date(Date.UTC(2032, 0, 1))},
              (err) => {
                result.intruder_set_time = err ? 'refused' : 'ok';
                finish();
              });
          });
        });
      });
    });
});
