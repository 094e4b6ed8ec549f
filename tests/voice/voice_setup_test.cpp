// Installing the voice runtime against a loopback web server that serves a
// stand-in uv installer, which installs a stand-in uv (uv, the speech
// packages and the model cannot be downloaded here). The stand-in uv makes
// the runtime a link to Debian's Python, which imports the fake speech
// modules of tests/voice/fakes through PYTHONPATH.

#include "voice/voice_service.h"
#include "voice/voice_setup.h"

#include "process/piped_child.h"
#include "support/scoped_variable.h"
#include "support/sha256.h"
#include "support/temp_dir.h"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <future>
#include <thread>

namespace qm::voice {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using testing::TempDir;

// The quoted 'UV' keeps the shell from expanding $* and $1 while the inner script is written. That
// script logs its arguments in its working directory, which is how the tests see the order of the
// steps. Its "pip" fails unless --require-hashes is given, so a setup that dropped the option
// would fail.
const std::string FAKE_INSTALLER = R"SH(mkdir -p "$UV_UNMANAGED_INSTALL"
cat > "$UV_UNMANAGED_INSTALL/uv" <<'UV'
#!/bin/sh
echo "$*" >> uv-calls.log
case "$1" in
  --version) echo "uv 0.8.22" ;;
  venv) mkdir -p runtime/bin && ln -sf /usr/bin/python3 runtime/bin/python ;;
  pip) for a in "$@"; do [ "$a" = --require-hashes ] && exit 0; done; echo "hashes required" >&2; exit 1 ;;
esac
UV
chmod 755 "$UV_UNMANAGED_INSTALL/uv"
)SH";

// lstat looks at a link itself, not at its target. The mask keeps the permission bits and drops
// the file type. For a missing path the zeroed struct gives 0, which equals none of the modes
// expected here.
unsigned mode_of(const fs::path& path)
{
    struct stat info {};
    ::lstat(path.c_str(), &info);
    return info.st_mode & 07777;
}

// The service is built on the first call of service(), so a test can change sources_ before that.
// service_ is declared last and so destroyed first, before the web server and the folder go.
class VoiceSetupTest : public ::testing::Test {
protected:
    VoiceSetupTest() : python_path_("PYTHONPATH", QM_VOICE_FAKES) {}

    void SetUp() override
    {
        testing::write_file(dir_ / "served" / "install.sh", FAKE_INSTALLER);
        // Port 0 lets the system choose a free port, so tests can run side by side. -u makes
        // Python write its start line to the pipe at once instead of buffering it.
        auto server = spawn_piped_child("/usr/bin/python3",
                                        {"-u", "-m", "http.server", "0", "--bind", "127.0.0.1", "--directory",
                                         (dir_ / "served").string()},
                                        dir_.path());
        ASSERT_TRUE(server);
        server_ = std::move(*server);
        // Held in a member so that the pipe stays open for as long as the server runs.
        output_ = server_->take_stdout();
        auto& output = output_;
        std::string seen;
        char chunk[256];
        // One read may end in the middle of the line, so this goes on until its end, ") ...", when
        // the port is complete. A read of 0 means that the server has ended, and fails the test.
        while (seen.find(") ...") == std::string::npos) {
            auto got = ::read(output.get(), chunk, sizeof chunk);
            ASSERT_GT(got, 0) << seen;
            seen.append(chunk, static_cast<std::size_t>(got));
        }
        auto at = seen.find("port ");
        ASSERT_NE(at, std::string::npos) << seen;
        // "port " is five characters, and stoi stops at the space after the number.
        port_ = std::stoi(seen.substr(at + 5));
        sources_.uv_installer_url = "http://127.0.0.1:" + std::to_string(port_) + "/install.sh";
        sources_.uv_installer_sha256 = testing::sha256_hex(FAKE_INSTALLER);
        sources_.requirements = "faster-whisper==1.2.1 --hash=sha256:" + std::string(64, '0') + "\n";
        sources_.model_revision = "0123abc";
    }

    fs::path folder() const { return dir_.path() / "voice"; }

    // After service_.reset() the next call builds a new service from sources_ as they are then.
    VoiceService& service()
    {
        if (!service_)
            service_ = std::make_unique<VoiceService>(
                folder(), [](const std::string&) -> Result<void, std::string> { return {}; }, sources_);
        return *service_;
    }

    json::value status() { return *service().handle(json::parse(R"({"operation":"status"})")); }
    Result<json::value, std::string> setup() { return service().handle(json::parse(R"({"operation":"setup"})")); }
    std::string log_path() const { return (folder() / "setup.log").string(); }
    std::string uv_calls() const { return testing::read_file(folder() / "uv-calls.log"); }

    TempDir dir_;
    testing::ScopedVariable python_path_;
    std::unique_ptr<PipedChild> server_;
    UniqueFd output_;
    int port_ = 0;
    RuntimeSources sources_;
    std::unique_ptr<VoiceService> service_;
};

TEST_F(VoiceSetupTest, AFreshMachineHasNothingInstalled)
{
    // With nothing installed the reply has neither "installedBytes" nor "installationIssue".
    // Comparing the text also fixes the order of the keys.
    EXPECT_EQ(json::serialize(status()),
              R"({"gpuInstalled":false,"gpuVerified":false,"installing":false,"ready":false})");
    EXPECT_EQ(service().handle(json::parse(R"({"operation":"setup_gpu"})")).error(),
              "CUDA voice support is not available in this build. Use CPU dictation.");
}

TEST_F(VoiceSetupTest, SetupInstallsEverythingCheckedAndStatusReportsReady)
{
    ASSERT_EQ(setup(), json::parse(R"({"ready":true})")) << testing::read_file(log_path());
    // There is no uv to try at first, so the single --version comes after the installer has run.
    EXPECT_EQ(uv_calls(), "--version\nvenv --allow-existing --python 3.12 runtime\n"
                          "pip install --python runtime/bin/python --require-hashes --requirement requirements.txt\n");
    EXPECT_EQ(testing::read_file(folder() / "requirements.txt"), sources_.requirements);
    EXPECT_EQ(testing::read_file(folder() / "fake-hub.log"),
              "Systran/faster-whisper-base.en 0123abc config.json,model.bin,tokenizer.json,vocabulary.*\n");
    EXPECT_EQ(testing::read_file(folder() / "dictation-ready"), "1");
    // With 0700 on the folder other users cannot reach what is below it, even worker.py with its
    // wider 0644.
    EXPECT_EQ(mode_of(folder()), 0700u);
    EXPECT_EQ(mode_of(folder() / "setup.log"), 0600u);
    EXPECT_EQ(mode_of(folder() / "uv-install.sh"), 0600u);
    EXPECT_EQ(mode_of(folder() / "worker.py"), 0644u);
    EXPECT_EQ(mode_of(folder() / "tools"), 0755u);

    auto reply = status();
    EXPECT_GT(reply.at("installedBytes").to_number<double>(), 0);
    // The size depends on the files installed, so it is set to 0 before the text is compared; the
    // key keeps its place.
    reply.as_object()["installedBytes"] = 0;
    EXPECT_EQ(json::serialize(reply), R"({"gpuInstalled":false,"gpuVerified":false,"installationIssue":null,)"
                                      R"("installedBytes":0,"installing":false,"ready":true})");

    // A second setup keeps uv (no download: the server has nothing to give)
    // and the runtime, and installs the packages and the model again.
    fs::remove(dir_ / "served" / "install.sh");
    // Leaves only the calls of the second setup in the log. It has one --version more than the
    // first, since the uv already there is tried before a download is considered, and no venv,
    // since the runtime still starts.
    fs::remove(folder() / "uv-calls.log");
    ASSERT_EQ(setup(), json::parse(R"({"ready":true})")) << testing::read_file(log_path());
    EXPECT_EQ(uv_calls(), "--version\n--version\n"
                          "pip install --python runtime/bin/python --require-hashes --requirement requirements.txt\n");
}

TEST_F(VoiceSetupTest, AnInstallerThatDoesNotMatchItsPinIsNeverRun)
{
    // The length is right for a SHA-256, so the setting passes the first check and the mismatch
    // shows only once the installer has been downloaded.
    sources_.uv_installer_sha256 = std::string(64, 'a');
    EXPECT_EQ(setup().error(), "Voice setup failed. See " + log_path());
    EXPECT_FALSE(fs::exists(folder() / "tools" / "uv"));
    EXPECT_FALSE(fs::exists(folder() / "uv-install.sh"));
    EXPECT_NE(testing::read_file(log_path()).find("not the pinned"), std::string::npos);
    // And a download that fails is a failed step.
    sources_.uv_installer_sha256 = testing::sha256_hex(FAKE_INSTALLER);
    sources_.uv_installer_url = "http://127.0.0.1:" + std::to_string(port_) + "/missing.sh";
    // The pin is right again and only the address is wrong, so the download is the step that
    // fails. The reset is needed for the service to be built with these values.
    service_.reset();
    EXPECT_EQ(setup().error(), "Voice setup failed. See " + log_path());
}

TEST_F(VoiceSetupTest, MissingPinsStopSetupBeforeAnyDownload)
{
    struct Case {
        std::function<void(RuntimeSources&)> change;
        std::string setting;
    };
    // "abc" shows that a hash of the wrong length is treated like a missing one.
    const Case cases[] = {
        {[](RuntimeSources& s) { s.uv_installer_sha256.clear(); }, "QUILLMARROW_VOICE_UV_INSTALLER_SHA256"},
        {[](RuntimeSources& s) { s.uv_installer_sha256 = "abc"; }, "QUILLMARROW_VOICE_UV_INSTALLER_SHA256"},
        {[](RuntimeSources& s) { s.requirements.clear(); }, "QUILLMARROW_VOICE_REQUIREMENTS"},
        {[](RuntimeSources& s) { s.model_revision.clear(); }, "QUILLMARROW_VOICE_MODEL_REVISION"},
    };
    auto pinned = sources_;
    for (const auto& [change, setting] : cases) {
        // Starts each case from the full set, so that exactly one setting is wrong and the message
        // must name that one.
        sources_ = pinned;
        change(sources_);
        service_.reset();
        EXPECT_EQ(setup().error(), "Voice setup needs its pinned download checks: set " + setting + ".");
        EXPECT_FALSE(fs::exists(folder()));
        // The flag must be down again after the refusal, or a later setup would be told that one
        // is already running.
        EXPECT_FALSE(service().installing());
    }
}

TEST_F(VoiceSetupTest, ARuntimeOrUvThatDoesNotStartIsMadeAgain)
{
    ASSERT_TRUE(setup());
    auto python = folder() / "runtime" / "bin" / "python";
    // The runtime is a link to the system's Python; it must go first, or the text would be written
    // through it.
    fs::remove(python);
    testing::write_file(python, "not a program");
    auto reply = status();
    EXPECT_EQ(reply.at("installationIssue"),
              json::value("The local runtime could not be checked. Choose Install local model to repair it."));
    EXPECT_EQ(reply.at("ready"), json::value(false));

    testing::write_file(folder() / "tools" / "uv", "not a program either");
    fs::remove(folder() / "uv-calls.log");
    ASSERT_EQ(setup(), json::parse(R"({"ready":true})")) << testing::read_file(log_path());
    EXPECT_TRUE(fs::is_symlink(python));
    // The broken uv logs nothing, so the one --version comes from the uv installed in its place.
    // The venv step is back because the runtime did not start.
    EXPECT_EQ(uv_calls(), "--version\nvenv --allow-existing --python 3.12 runtime\n"
                          "pip install --python runtime/bin/python --require-hashes --requirement requirements.txt\n");
    EXPECT_EQ(status().at("ready"), json::value(true));
}

TEST_F(VoiceSetupTest, StatusReportsAnIncompleteModel)
{
    ASSERT_TRUE(setup());
    // An empty vocabulary file is enough for the model to count as incomplete, although model.bin
    // is untouched.
    testing::write_file(folder() / "models" / "whisper-base.en" / "vocabulary.txt", "");
    auto reply = status();
    EXPECT_EQ(reply.at("ready"), json::value(false));
    EXPECT_EQ(reply.at("installationIssue"),
              json::value("Local components are missing or could not be loaded. Enable local dictation to install "
                          "or repair them."));
}

TEST_F(VoiceSetupTest, OneSetupAtATime)
{
    // Takes the flag as a setup would, without running one. The setup after it must be refused,
    // while "status" still answers.
    ASSERT_TRUE(service().begin_installing());
    EXPECT_EQ(setup().error(), "Voice setup is already running.");
    EXPECT_EQ(json::serialize(status()),
              R"({"gpuInstalled":false,"gpuVerified":false,"installing":true,"ready":false})");
    EXPECT_TRUE(service().installing());
    // No setup is running that would clear the flag at its end, so the test does it.
    service().set_installing(false);
    EXPECT_TRUE(setup());
}

}  // namespace
}  // namespace qm::voice
