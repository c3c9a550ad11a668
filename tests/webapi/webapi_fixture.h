// A fresh settings state for each settings-API test, with the API's outside actions
// (save, validation, rebuilds, live change, network services) recorded by name.
#pragma once

#include "tests/settings/settings_fixture.h"
#include "web/api_request.h"

#include <string>
#include <vector>

// The shape of a settings handler as a plain function.
using api_handler_fn = api_handler;

// Detections of a unit with a Wi-Fi adapter and a modem.
device_probes with_devices();

class webapi_fixture : public settings_fixture {
protected:
    void SetUp() override;
    void TearDown() override;

    using handler = api_handler_fn;
    // Runs a handler with the parameters; returns the reply.
    api_reply call(handler h, const api_params& params);
    // Runs the setter of the route through the reply check, as the web server does.
    api_reply send_checked(const std::string& path, const api_params& params);
    // The pipeline action of the last call: "live g s", "reset g", "restart" or "none".
    std::string pipeline_action() const;
    bool called(const std::string& action) const;

    std::vector<std::string> actions; // in call order
};
