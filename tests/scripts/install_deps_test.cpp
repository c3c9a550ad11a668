// scripts/install-deps leaves the machine's services alone: while it installs, every
// service start is refused by a policy-rc.d, the machine's own policy is back
// afterwards, an nginx the user runs is still running and answering, and a service
// that the install enabled for the next boot is disabled again unless the machine had
// it enabled before. apt-get and dpkg-query are stand-ins (nothing is installed), and
// /usr/sbin and /etc are overlays in a mount namespace of the test's own, so the
// host's files stay as they are.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "tests/support/unit_process.h"

using namespace unit_support;

namespace {

bool write_script(const std::string& path, const std::string& text)
{
    return write_file(path, text) && chmod(path.c_str(), 0755) == 0;
}

// A stand-in dpkg-query that finds every package installed but `missing` (nginx unless
// told), which it has never heard of: like the real one on a fresh machine, it then says
// so and exits 1. A stand-in apt-get that logs its calls and asks the policy what a
// package's maintainer script asks before it starts the package's service; installing,
// it enables nginx for the next boot as the package's maintainer script does (a systemd
// .wants link, SysV start links).
void make_package_tools(const std::string& bin, const std::string& log, const std::string& missing = "nginx")
{
    ASSERT_EQ(mkdir(bin.c_str(), 0755), 0);
    ASSERT_TRUE(write_script(bin + "/dpkg-query",
                             "#!/bin/sh\n"
                             "shift 2\n"
                             "status=0\n"
                             "for p; do\n"
                             "  if [ \"$p\" = " + missing + " ]; then\n"
                             "    echo \"dpkg-query: no packages found matching $p\" >&2; status=1\n"
                             "  else echo \"$p install ok installed\"; fi\n"
                             "done\n"
                             "exit $status\n"));
    ASSERT_TRUE(write_script(bin + "/apt-get",
                             "#!/bin/sh\n"
                             "echo \"apt-get $*\" >>" + log + "\n"
                             "if [ \"$1\" = install ]; then\n"
                             "  mkdir -p /etc/systemd/system/multi-user.target.wants /etc/rc2.d /etc/rc3.d\n"
                             "  ln -sfn /lib/systemd/system/nginx.service /etc/systemd/system/multi-user.target.wants/nginx.service\n"
                             "  ln -sfn ../init.d/nginx /etc/rc2.d/S01nginx\n"
                             "  ln -sfn ../init.d/nginx /etc/rc3.d/S01nginx\n"
                             "fi\n"
                             "/usr/sbin/policy-rc.d nginx start\n"
                             "echo \"policy-rc.d nginx start: $?\" >>" + log + "\n"));
}

std::string user_nginx_config(const std::string& dir, int port)
{
    return "daemon off;\n"
           "user root;\n"
           "pid " + dir + "/nginx.pid;\n"
           "error_log " + dir + "/error.log;\n"
           "events {}\n"
           "http { access_log off;\n"
           "  server { listen 127.0.0.1:" + std::to_string(port) + ";\n"
           "    location / { return 200 \"the user's nginx\\n\"; } } }\n";
}

}  // namespace

// sh -c's start: /usr/sbin and /etc become overlays whose layers are in a tmpfs on $1,
// so that what install-deps and the stand-ins change there stays in the test's own
// mount namespace.
const char* const overlay_usr_sbin_and_etc =
    "set -e; mount -t tmpfs tmpfs \"$1\"; mkdir \"$1/upper\" \"$1/work\" \"$1/etc\" \"$1/etcwork\";"
    " mount -t overlay overlay -o \"lowerdir=/usr/sbin,upperdir=$1/upper,workdir=$1/work\" /usr/sbin;"
    " mount -t overlay overlay -o \"lowerdir=/etc,upperdir=$1/etc,workdir=$1/etcwork\" /etc;";

// The boot-time links of services in /etc, one per line, sorted.
const char* const list_service_links =
    "{ find /etc/systemd/system -path '*.wants/*' -type l; find /etc/rc[S0-6].d -type l; } 2>/dev/null | sort";

TEST(install_deps, leaves_the_services_of_the_machine_as_they_were)
{
    const std::string nginx_dir = scratch_path("user_nginx");
    ASSERT_EQ(mkdir(nginx_dir.c_str(), 0755), 0);
    // Another program may take the free port before nginx binds it: only nginx's own
    // answer shows that it is the one listening, else it tries another port.
    background_process user_nginx;
    std::string url;
    for (int attempt = 0; attempt < 5 && url.empty(); ++attempt) {
        const int port = free_loopback_port();
        ASSERT_GT(port, 0);
        ASSERT_TRUE(write_file(nginx_dir + "/nginx.conf", user_nginx_config(nginx_dir, port)));
        ASSERT_TRUE(user_nginx.start({"nginx", "-c", nginx_dir + "/nginx.conf", "-p", nginx_dir}));
        const std::string at = "http://127.0.0.1:" + std::to_string(port) + "/";
        if (wait_for_port(port, 30000) && user_nginx.running() &&
            run_command({"curl", "-s", "-m", "10", at}).output == "the user's nginx\n")
            url = at;
        else
            user_nginx.stop();
    }
    ASSERT_FALSE(url.empty()) << user_nginx.output();

    struct machine_policy {
        const char* name;
        const char* before;  // the machine's policy-rc.d, or nullptr for none
        bool nginx_enabled;  // whether the machine had nginx enabled for the next boot
    };
    const machine_policy cases[] = {
        {"no policy of the machine's own, nginx not enabled", nullptr, false},
        {"a policy of the machine's own that allows every start, nginx enabled", "#!/bin/sh\nexit 0\n", true},
    };
    for (const machine_policy& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string dir = scratch_path(std::string("run_") + (c.before ? "with" : "without"));
        ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
        const std::string log = dir + "/apt.log";
        make_package_tools(dir + "/bin", log);
        ASSERT_EQ(mkdir((dir + "/overlay").c_str(), 0755), 0);
        const std::string set_policy =
            c.before ? "printf '%s' '" + std::string(c.before) + "' >/usr/sbin/policy-rc.d && chmod 755 /usr/sbin/policy-rc.d"
                     : "rm -f /usr/sbin/policy-rc.d";
        const std::string set_nginx =
            c.nginx_enabled
                ? "mkdir -p /etc/systemd/system/multi-user.target.wants /etc/rc2.d /etc/rc3.d;"
                  " ln -sfn /lib/systemd/system/nginx.service /etc/systemd/system/multi-user.target.wants/nginx.service;"
                  " ln -sfn ../init.d/nginx /etc/rc2.d/S01nginx; ln -sfn ../init.d/nginx /etc/rc3.d/S01nginx"
                : "rm -f /etc/systemd/system/multi-user.target.wants/nginx.service /etc/rc[S0-6].d/[SK][0-9][0-9]nginx";
        // $1: a folder for the overlays' layers, $2: the stand-ins, $3: the project.
        const std::string script =
            std::string(overlay_usr_sbin_and_etc) +
            set_policy + "; " + set_nginx + "; " + list_service_links + " >\"$1/links.before\";"
            " set +e; PATH=\"$2:$PATH\" \"$3/scripts/install-deps\"; echo \"exit $?\";"
            " echo '--policy after:'; cat /usr/sbin/policy-rc.d 2>/dev/null || echo none;"
            " ls /usr/sbin/policy-rc.d.install-deps 2>/dev/null;"
            " echo '--links changed:'; " + list_service_links + " | comm -3 \"$1/links.before\" -; true";
        command_result r = run_command({"unshare", "--mount", "--propagation", "private", "sh", "-c", script, "sh",
                                        dir + "/overlay", dir + "/bin", source_dir()});
        // What the install enabled is disabled again (a SysV start link becomes a stop
        // link, as update-rc.d disable leaves it); what the machine had enabled stays.
        const std::string disabled = c.nginx_enabled ? ""
                                                     : "install-deps: disabled nginx, which the install enabled\n"
                                                       "install-deps: disabled nginx.service, which the install enabled\n";
        const std::string links_changed = c.nginx_enabled ? ""
                                                          : "\t/etc/rc2.d/K01nginx\n"
                                                            "\t/etc/rc3.d/K01nginx\n";
        EXPECT_EQ(r.output, "install-deps: installing nginx\n" + disabled +
                                "exit 0\n"
                                "--policy after:\n" +
                                std::string(c.before ? c.before : "none\n") + "--links changed:\n" + links_changed);
        // Each apt-get call found every service start refused.
        EXPECT_EQ(read_file(log), "apt-get update -qq\n"
                                  "policy-rc.d nginx start: 101\n"
                                  "apt-get install -y -qq --no-install-recommends nginx\n"
                                  "policy-rc.d nginx start: 101\n");
        EXPECT_TRUE(user_nginx.running()) << user_nginx.output();
        EXPECT_EQ(run_command({"curl", "-s", "-m", "10", url}).output, "the user's nginx\n");
    }
    user_nginx.stop();
}

// ./test.sh builds with --build while the tests' peers install: --build installs what
// the build needs and nothing of the peers; without it every package missing is
// installed, the peers among them.
TEST(install_deps, build_installs_only_what_the_build_needs)
{
    struct run_case {
        const char* missing;   // the one package the machine lacks
        const char* argument;  // install-deps' argument ("" for none)
        const char* installed; // what apt-get is asked to install, "" for no apt-get call
    };
    const run_case cases[] = {
        {"cmake", "--build", "cmake"},
        {"libavcodec-dev", "--build", "libavcodec-dev"},
        {"fonts-dejavu-core", "--build", "fonts-dejavu-core"},
        {"chromium", "--build", ""},
        {"nginx", "--build", ""},
        {"chromium", "", "chromium"},
        {"cmake", "", "cmake"},
    };
    int n = 0;
    for (const run_case& c : cases) {
        SCOPED_TRACE(std::string(c.missing) + " missing, argument \"" + c.argument + "\"");
        const std::string dir = scratch_path("build_only_" + std::to_string(n++));
        ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
        const std::string log = dir + "/apt.log";
        make_package_tools(dir + "/bin", log, c.missing);
        ASSERT_EQ(mkdir((dir + "/overlay").c_str(), 0755), 0);
        const std::string script =
            std::string(overlay_usr_sbin_and_etc) +
            " set +e; PATH=\"$2:$PATH\" \"$3/scripts/install-deps\" $4 >/dev/null 2>&1; echo \"exit $?\"";
        command_result r = run_command({"unshare", "--mount", "--propagation", "private", "sh", "-c", script, "sh",
                                        dir + "/overlay", dir + "/bin", source_dir(), c.argument});
        EXPECT_EQ(r.output, "exit 0\n");
        const std::string expected =
            *c.installed ? "apt-get update -qq\npolicy-rc.d nginx start: 101\n"
                           "apt-get install -y -qq --no-install-recommends " + std::string(c.installed) +
                               "\npolicy-rc.d nginx start: 101\n"
                         : "";
        EXPECT_EQ(read_file(log), expected);
    }
}
