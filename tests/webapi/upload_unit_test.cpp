// Uploads to the running unit in the sandbox, sent by curl as the web UI sends them:
// each file reaches its target, the progress reply and /up_progress tell what
// happened, a logo is checked or converted, an update package is unpacked into a
// private folder and its script run (the reboot it asks for lands in the sandbox's
// journal), and bad uploads get a clear answer with nothing written.
#include "tests/support/unit_process.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

using namespace unit_support;

namespace {

const std::string dots(10240, '.');

std::string api(const std::string& path_and_query)
{
    return run_command({"curl", "-s", "-m", "10", "--digest", "-u", "admin:tulip", "http://127.0.0.1" + path_and_query})
        .output;
}

// Posts file as the form field "upgrade" under the name name; the reply body.
std::string upload(const std::string& file, const std::string& name, const std::string& id,
                   const std::string& credentials = "admin:tulip")
{
    return run_command({"curl", "-s", "-m", "60", "--digest", "-u", credentials, "-F",
                        "upgrade=@" + file + ";filename=" + name, "http://127.0.0.1/upload?id=" + id})
        .output;
}

std::string progress(const std::string& id) { return api("/up_progress?id=" + id); }

bool finished(const std::string& id)
{
    return wait_until([&] { std::string p = progress(id); return p == "1" || p == "-1"; }, 60000, 200);
}

// The writer refuses an upload while an earlier one is still being written: once a
// small upload is taken, every earlier writer, with what it ran, has ended.
bool writer_idle()
{
    // A persistent file that changes nothing: the main file names every key.
    const std::string probe = scratch_path("probe.ini");
    write_file(probe, "language:english\n");
    int n = 0;
    return wait_until([&] {
        const std::string id = "idle" + std::to_string(n++);
        upload(probe, "nodu_persistent.ini", id);
        return wait_until([&] { std::string p = progress(id); return p == "1" || p == "-1"; }, 30000, 100) &&
               progress(id) == "1";
    }, 120000, 500);
}

std::string journal()
{
    const char* path = getenv("SANDBOX_JOURNAL");
    return read_file(path ? path : "/run/sandbox/journal");
}

std::string make_bitmap(const std::string& name, const std::string& size)
{
    const std::string path = scratch_path(name);
    run_command({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "color=c=blue:s=" + size, "-frames:v", "1",
                 "-pix_fmt", "bgr24", path});
    return path;
}

class upload_unit : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(unit.start()) << unit.output();
        ASSERT_TRUE(unit.wait_for_port(80)) << unit.output();
    }
    void TearDown() override { unit.stop(); }

    unit_process unit{"g0_vi_cap_width:320\ng0_vi_cap_height:180\n"};
};

TEST_F(upload_unit, files_reach_their_targets_and_logos_are_checked)
{
    // A settings file is stored whole for the next start.
    const std::string settings = scratch_path("settings.ini");
    ASSERT_TRUE(write_file(settings, "hostname:uploaded\n"));
    EXPECT_EQ(upload(settings, "nodu_persistent.ini", "s1"), dots);
    ASSERT_TRUE(finished("s1"));
    EXPECT_EQ(progress("s1"), "1");
    EXPECT_EQ(read_file("/nodu/nodu_persistent.ini"), "hostname:uploaded\n");

    // A bitmap of 800 x 600 is stored; two pixel columns more are refused.
    const std::string fits = make_bitmap("fits.bmp", "800x600");
    EXPECT_EQ(upload(fits, "C:\\Users\\me\\logo1.bmp", "b1"), dots);
    ASSERT_TRUE(finished("b1"));
    EXPECT_EQ(progress("b1"), "1");
    EXPECT_EQ(read_file("/nodu/logo1.bmp"), read_file(fits));
    EXPECT_EQ(upload(make_bitmap("wide.bmp", "802x600"), "logo2.bmp", "b2"), dots);
    EXPECT_EQ(progress("b2"), "-1");
    EXPECT_TRUE(read_file("/nodu/logo2.bmp").empty());

    // A PNG logo is converted to a bitmap that lands in the install folder.
    const std::string png = scratch_path("logo.png");
    run_command({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "color=c=red:s=64x32", "-frames:v", "1", png});
    EXPECT_EQ(upload(png, "logo3.png", "p1"), dots);
    ASSERT_TRUE(finished("p1"));
    EXPECT_TRUE(wait_until([] { return read_file("/nodu/logo3.bmp").compare(0, 2, "BM") == 0; }, 30000, 100));
    EXPECT_NE(journal().find("png2bmp /tmp/logo3.png /tmp/logo3.bmp 5"), std::string::npos) << journal();

    // Names no rule takes, and names outside the allowed characters, are refused.
    for (const char* name : {"up.txt", "logo;reboot.png", "nodu.ini.."}) {
        EXPECT_EQ(upload(settings, name, "n1"), dots) << name;
        EXPECT_EQ(progress("n1"), "-1") << name;
    }
    EXPECT_EQ(progress("never"), "0");
}

TEST_F(upload_unit, bad_uploads_get_a_clear_answer_and_write_nothing)
{
    const std::string before = read_file("/nodu/nodu_persistent.ini");
    const std::string settings = scratch_path("settings.ini");
    ASSERT_TRUE(write_file(settings, "hostname:intruder\n"));

    // Wrong credentials: 401 before the body is taken.
    auto code = run_command({"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "-m", "20", "--digest", "-u",
                             "admin:wrong", "-F", "upgrade=@" + settings + ";filename=nodu_persistent.ini",
                             "http://127.0.0.1/upload?id=w1"});
    EXPECT_EQ(code.output, "401");
    EXPECT_EQ(progress("w1"), "0");
    // The user and pass parameters log in a setter, not an upload (as docs/api.md says).
    code = run_command({"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "-m", "20", "-F",
                        "upgrade=@" + settings + ";filename=nodu_persistent.ini",
                        "http://127.0.0.1/upload?id=w2&user=admin&pass=tulip"});
    EXPECT_EQ(code.output, "401");
    EXPECT_EQ(progress("w2"), "0");

    // A body without its closing boundary, and one without the file field.
    const std::string open_ended = scratch_path("open.txt");
    ASSERT_TRUE(write_file(open_ended, "--XYZ\r\nContent-Disposition: form-data; name=\"upgrade\"; "
                                       "filename=\"nodu_persistent.ini\"\r\n\r\nhostname:intruder\r\n"));
    const std::string no_field = scratch_path("nofield.txt");
    ASSERT_TRUE(write_file(no_field, "--XYZ\r\nContent-Disposition: form-data; name=\"other\"\r\n\r\nx\r\n--XYZ--\r\n"));
    int n = 0;
    for (const std::string& body : {open_ended, no_field}) {
        const std::string id = "m" + std::to_string(n++);
        auto r = run_command({"curl", "-s", "-m", "20", "--digest", "-u", "admin:tulip", "-H",
                              "Content-Type: multipart/form-data; boundary=XYZ", "--data-binary", "@" + body,
                              "http://127.0.0.1/upload?id=" + id});
        EXPECT_EQ(r.output, dots) << body;
        EXPECT_EQ(progress(id), "-1") << body;
    }
    EXPECT_EQ(read_file("/nodu/nodu_persistent.ini"), before);
    // The connection's server still answers.
    EXPECT_NE(api("/get_version").find("1.77"), std::string::npos);
}

TEST_F(upload_unit, update_package_runs_its_script_in_a_private_folder)
{
    const std::string src = scratch_path("pkg");
    ASSERT_EQ(run_command({"mkdir", "-p", src}).status, 0);
    ASSERT_TRUE(write_file(src + "/uk.txt", "cat payload.txt > /tmp/uk-ran; pwd >> /tmp/uk-ran\n"));
    ASSERT_TRUE(write_file(src + "/payload.txt", "new firmware\n"));
    const std::string package = scratch_path("uk.rar");
    ASSERT_EQ(run_command({"bsdtar", "-cf", package, "-C", src, "uk.txt", "payload.txt"}).status, 0);
    EXPECT_EQ(upload(package, "uk.rar", "u1"), dots);
    ASSERT_TRUE(finished("u1"));
    EXPECT_EQ(progress("u1"), "1");
    ASSERT_TRUE(wait_until([] { return read_file("/tmp/uk-ran").find("\n/tmp/uk.") != std::string::npos; },
                           30000, 100))
        << read_file("/tmp/uk-ran");
    EXPECT_EQ(read_file("/tmp/uk-ran").substr(0, 13), "new firmware\n");
    const std::string folder = read_file("/tmp/uk-ran").substr(13, read_file("/tmp/uk-ran").size() - 14);
    struct stat st {};
    ASSERT_EQ(stat(folder.c_str(), &st), 0) << folder;
    EXPECT_EQ(st.st_mode & 0777, 0700u) << "only the unit's own process may enter the unpacking folder";
    EXPECT_TRUE(wait_until([] { return journal().find("reboot -d 2") != std::string::npos; }, 30000, 100))
        << journal();
}

TEST_F(upload_unit, update_package_that_reaches_out_of_its_folder_is_not_run)
{
    // Each package holds a script beside one entry that would reach out of the
    // unpacking folder; the upload reads -1, never 1, and nothing of it runs.
    struct bad_package {
        const char* entry;
        const char* kind;  // "file" or "symlink"
    };
    const bad_package cases[] = {
        {"../evil.txt", "file"}, {"/tmp/evil-abs.txt", "file"}, {"evil-link", "symlink"}};
    int n = 0;
    for (const bad_package& c : cases) {
        // The journal lasts for the whole test program: only what follows counts.
        const size_t mark = journal().size();
        const std::string package = scratch_path("evil" + std::to_string(n) + ".rar");
        const std::string script = "import tarfile, io, sys\n"
                                   "with tarfile.open(sys.argv[1], 'w') as t:\n"
                                   "    info = tarfile.TarInfo('uk.txt'); data = b'touch /tmp/uk-evil-ran\\n'\n"
                                   "    info.size = len(data); t.addfile(info, io.BytesIO(data))\n"
                                   "    info = tarfile.TarInfo(sys.argv[2])\n"
                                   "    if sys.argv[3] == 'symlink':\n"
                                   "        info.type = tarfile.SYMTYPE; info.linkname = '/etc/passwd'\n"
                                   "        t.addfile(info)\n"
                                   "    else:\n"
                                   "        info.size = 1; t.addfile(info, io.BytesIO(b'x'))\n";
        ASSERT_EQ(run_command({"python3", "-c", script, package, c.entry, c.kind}).status, 0) << c.entry;
        const std::string id = "e" + std::to_string(n++);
        EXPECT_EQ(upload(package, "uk.bin", id), dots) << c.entry;
        ASSERT_TRUE(finished(id)) << c.entry;
        EXPECT_EQ(progress(id), "-1") << c.entry;
        ASSERT_TRUE(writer_idle());
        const std::string calls = journal().substr(mark);
        EXPECT_NE(calls.find("unrar lb /tmp/uk.rar"), std::string::npos) << calls;
        EXPECT_TRUE(read_file("/tmp/uk-evil-ran").empty()) << c.entry;
        EXPECT_NE(access("/tmp/uk.rar", F_OK), 0) << "a refused package is removed: " << c.entry;
        EXPECT_TRUE(read_file("/tmp/evil-abs.txt").empty()) << c.entry;
        EXPECT_EQ(calls.find("reboot -d 2"), std::string::npos) << c.entry << "\n" << calls;
        // Names are refused before anything is unpacked: no unpacking, no script.
        if (std::string(c.kind) == "file") {
            EXPECT_EQ(calls.find("unrar x"), std::string::npos) << calls;
        }
    }
}

// The value of an element of an XML reply ("<udp_ttl>64</udp_ttl>"); empty when absent.
std::string element(const std::string& xml, const std::string& name)
{
    const std::string open = "<" + name + ">";
    const size_t at = xml.find(open);
    if (at == std::string::npos)
        return "";
    const size_t start = at + open.size();
    return xml.substr(start, xml.find("</" + name + ">", start) - start);
}

TEST_F(upload_unit, an_uploaded_settings_file_is_checked_then_used_and_kept)
{
    const std::string before = read_file("/nodu/nodu.ini");
    const std::string ttl_default = element(api("/get_sys"), "udp_ttl");
    ASSERT_FALSE(ttl_default.empty());

    // Not a settings file: refused with the reason, nothing written or changed.
    const std::string garbled = scratch_path("garbled.ini");
    ASSERT_TRUE(write_file(garbled, "x"));
    EXPECT_EQ(upload(garbled, "nodu.ini", "g1"), dots);
    EXPECT_EQ(progress("g1"), "-1\nnodu.ini: line 1 is not a key:value line");
    EXPECT_EQ(read_file("/nodu/nodu.ini"), before);

    // Changed at run time; the uploaded file does not name it.
    EXPECT_EQ(api("/set_sys?udp_ttl=7").substr(0, 7), "succeed");
    ASSERT_EQ(element(api("/get_sys"), "udp_ttl"), "7");

    const std::string settings = scratch_path("upload.ini");
    ASSERT_TRUE(write_file(settings, "hostname:uploaded-unit\r\ng0_s0_venc_gop:77\r\n"));
    EXPECT_EQ(upload(settings, "nodu.ini", "s2"), dots);
    ASSERT_TRUE(finished("s2"));
    ASSERT_EQ(progress("s2"), "1");
    // Acknowledged: the running settings are the file's, as the next start would
    // have them, and the pipeline was rebuilt for them.
    EXPECT_EQ(element(api("/get_sys"), "hostname"), "uploaded-unit");
    EXPECT_EQ(element(api("/get_sys"), "udp_ttl"), ttl_default);
    EXPECT_EQ(element(api("/get_output?input=0&output=0"), "venc_gop"), "77");

    // A later save keeps it.
    EXPECT_EQ(api("/set_sys?language=chinese").substr(0, 7), "succeed");
    const std::string saved = read_file("/nodu/nodu.ini");
    EXPECT_NE(saved.find("\nhostname:uploaded-unit\n"), std::string::npos) << saved.substr(0, 2000);
    EXPECT_NE(saved.find("\ng0_s0_venc_gop:77\n"), std::string::npos);
    EXPECT_NE(saved.find("\nlanguage:chinese\n"), std::string::npos);
    EXPECT_NE(saved.find("\nudp_ttl:" + ttl_default + "\n"), std::string::npos);
}

TEST(upload_leftovers, files_of_cut_short_uploads_and_saves_are_removed_at_start)
{
    // What a stop in the middle of an upload or a save leaves, and files that only
    // look alike.
    const char* const leftovers[] = {"/nodu/logo1.bmp.part", "/nodu/nodu.ini.part", "/tmp/uk.rar.part",
                                     "/tmp/logo2.png.part", "/nodu/nodu_persistent.ini.tmpAb12Cd"};
    const char* const kept[] = {"/nodu/notes.part", "/tmp/logo3.bmp.part", "/nodu/nodu_persistent.ini.tmp"};
    for (const char* path : leftovers)
        ASSERT_TRUE(write_file(path, "half")) << path;
    for (const char* path : kept)
        ASSERT_TRUE(write_file(path, "keep")) << path;
    unit_process unit("g0_vi_cap_width:320\ng0_vi_cap_height:180\n");
    ASSERT_TRUE(unit.start()) << unit.output();
    ASSERT_TRUE(unit.wait_for_port(80)) << unit.output();
    for (const char* path : leftovers)
        EXPECT_NE(access(path, F_OK), 0) << path;
    for (const char* path : kept) {
        EXPECT_EQ(access(path, F_OK), 0) << path;
        std::remove(path);
    }
    EXPECT_NE(unit.output().find("/nodu/logo1.bmp.part: left by an upload that was cut short, removed"),
              std::string::npos);
    unit.stop();
}

} // namespace
