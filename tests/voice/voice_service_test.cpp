// The voice service and its speech worker, run for real on Debian's Python
// (numpy included). The sound card and the speech packages cannot exist here,
// so the worker imports the fake sounddevice and faster_whisper modules of
// tests/voice/fakes (through PYTHONPATH); the audio it "captures" is speech
// from espeak-ng, converted by sox to 48 kHz samples.

#include "voice/voice_service.h"

#include "support/scoped_variable.h"
#include "support/temp_dir.h"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <future>
#include <thread>

namespace qm::voice {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using testing::TempDir;

// Only this beginning is compared, through starts_with; the text after it is left open.
constexpr std::string_view MIC_PREFIX = "Could not open the microphone.";

// Gives back stdout and stderr as one string. The exit status is dropped, so a caller has to judge
// success by the output or by the file the command should have made.
std::string run(const std::string& command)
{
    std::string output;
    if (FILE* pipe = ::popen((command + " 2>&1").c_str(), "r")) {
        char chunk[4096];
        while (auto got = std::fread(chunk, 1, sizeof chunk, pipe))
            output.append(chunk, got);
        ::pclose(pipe);
    }
    return output;
}

// Single quotes keep spaces and $ literal for the shell; the path itself must not contain a single
// quote.
std::string quoted(const fs::path& path) { return "'" + path.string() + "'"; }

// Each test gets its own folder, service and clipboard. The order of the members matters: service_
// is built from folder(), so dir_ must come before it, and being last it is destroyed first, while
// the folder, the variable and the clipboard members its callback uses still exist.
class VoiceServiceTest : public ::testing::Test {
protected:
    VoiceServiceTest() : python_path_("PYTHONPATH", QM_VOICE_FAKES) {}

    void SetUp() override
    {
        // The service is already constructed when this runs, so it has to look for the runtime and
        // the model later, when a request needs them.
        fs::create_directories(folder() / "runtime" / "bin");
        fs::create_symlink("/usr/bin/python3", folder() / "runtime" / "bin" / "python");
        testing::write_file(folder() / "models" / "whisper-base.en" / "model.bin", "weights");
    }

    fs::path folder() const { return dir_.path() / "voice"; }

    // `seconds` of espeak-ng speech as 48 kHz float samples, padded or cut
    // to exactly that length, as the fake microphone's next capture.
    void speak(double seconds)
    {
        auto wav = dir_ / "speech.wav";
        run("espeak-ng -w " + quoted(wav) + " 'hello from the voice test, this is dictation'");
        // The padding adds `seconds` of silence to the end before the trim, so the result is long
        // enough whatever the length of the speech: for 1.0, a 2.5 s file grows to 3.5 s and is
        // cut to 1 s.
        auto out = run("sox " + quoted(wav) + " -r 48000 -e floating-point -b 32 -c 1 -t raw " +
                       quoted(folder() / "fake-audio.f32") + " pad 0 " + std::to_string(seconds) + " trim 0 " +
                       std::to_string(seconds));
        // Four bytes a sample: 3.0 s must give 144000 samples, or 576000 bytes. A failed assertion
        // leaves only speak(), and the test goes on.
        ASSERT_EQ(fs::file_size(folder() / "fake-audio.f32"), static_cast<std::uintmax_t>(seconds * 48000) * 4) << out;
    }

    // `samples` samples all of `value` as the next capture.
    void constant(std::size_t samples, float value)
    {
        // The floats are copied byte by byte in the machine's own layout, giving the same
        // headerless 32-bit samples that speak() gets from sox.
        std::string bytes(samples * sizeof value, '\0');
        for (std::size_t i = 0; i < samples; ++i)
            std::memcpy(bytes.data() + i * sizeof value, &value, sizeof value);
        testing::write_file(folder() / "fake-audio.f32", bytes);
    }

    // For requests that must succeed. A refusal is recorded as a failure and answered with null,
    // because an ASSERT cannot be used in a function that returns a value; calling at() on that
    // null then throws.
    json::value ask(std::string_view request)
    {
        auto reply = service_.handle(json::parse(request));
        EXPECT_TRUE(reply) << request << ": " << (reply ? "" : reply.error());
        return reply ? *reply : json::value();
    }

    // The counterpart of ask() for requests that must be refused: it returns the error text, or an
    // empty string with a recorded failure if the request was answered.
    std::string refusal(std::string_view request)
    {
        auto reply = service_.handle(json::parse(request));
        EXPECT_FALSE(reply) << request << " answered " << (reply ? json::serialize(*reply) : "");
        return reply ? "" : reply.error();
    }

    // Polls "level" until the capture has `seconds`; a deadline, not a sleep.
    void wait_for_capture(double seconds)
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        double captured = -1;
        while (std::chrono::steady_clock::now() < deadline) {
            auto level = ask(R"({"operation":"level"})");
            captured = level.at("seconds").to_number<double>();
            // The comparison is exact, so `seconds` must be the very double that the sample count
            // gives, such as 4799.0 / 48000. A capture that goes past it never matches and runs
            // into the deadline.
            if (captured == seconds)
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        FAIL() << "captured " << captured << " s, expected " << seconds;
    }

    TempDir dir_;
    testing::ScopedVariable python_path_;
    std::string clipboard_;
    bool clipboard_fails_ = false;
    // Stands in for the clipboard: keeps the text for the test to compare, or refuses it while
    // clipboard_fails_ is set.
    VoiceService service_{folder(), [this](const std::string& text) -> Result<void, std::string> {
                              if (clipboard_fails_)
                                  return tl::unexpected(std::string("No clipboard owner."));
                              clipboard_ = text;
                              return {};
                          }};
};

TEST_F(VoiceServiceTest, SpeechAt48kHzReachesRecognitionResampledTo16kHz)
{
    // 3 s at 48 kHz are 144000 samples; at 16 kHz a third of them is left, the 48000 that the
    // expected text counts.
    speak(3.0);
    EXPECT_EQ(ask(R"({"operation":"record","chime":false})"), json::parse(R"({"recording":true})"));
    wait_for_capture(3.0);
    auto result = ask(R"({"operation":"transcribe","processor":"auto"})");
    EXPECT_EQ(result,
              json::parse(
                  R"({"fallback":null,"processor":"cpu","seconds":3.0,"text":"heard 48000 samples of float32"})"));
    auto log = testing::read_file(folder() / "fake-whisper.log");
    // Comparing the whole log also shows that the model was loaded once and asked once, and that
    // "auto" went straight to the CPU without another attempt before it.
    EXPECT_EQ(log, "load " + (folder() / "models" / "whisper-base.en").string() +
                       " cpu int8 4 True\ntranscribe en True False\n");
    // The recording ended with the transcription; the worker keeps running.
    EXPECT_EQ(refusal(R"({"operation":"transcribe"})"), "Start a recording first.");
    EXPECT_TRUE(fs::is_regular_file(folder() / "worker.py"));
}

TEST_F(VoiceServiceTest, ARecordWhileRecordingStartsAgainFromZero)
{
    speak(2.0);
    ask(R"({"operation":"record","chime":false})");
    wait_for_capture(2.0);
    // The new audio must be in place before the second "record". It is shorter than the first, so
    // that a recording carried on from 2.0 s could not pass for a new one of 1.0 s.
    speak(1.0);
    ask(R"({"operation":"record","chime":false,"device":null})");
    wait_for_capture(1.0);
    EXPECT_EQ(ask(R"({"operation":"transcribe","processor":"cpu"})").at("seconds"), json::value(1.0));
}

TEST_F(VoiceServiceTest, ShortOrQuietRecordingsAnswerEmptyTextWithoutTheModel)
{
    struct Case {
        std::size_t samples;
        float value;
    };
    // Under a tenth of a second however loud; never reaching 0.002; silence.
    for (auto [samples, value] : {Case{4799, 0.5f}, Case{48000, 0.0019f}, Case{24000, 0.0f}}) {
        // 4799 samples are one short of the 4800 that make a tenth of a second at 48 kHz. The
        // other two cases are long enough, 1 s and 0.5 s, and fail on loudness alone.
        constant(samples, value);
        ask(R"({"operation":"record","chime":false})");
        double seconds = static_cast<double>(samples) / 48000;
        wait_for_capture(seconds);
        // The level is the RMS of the last block, here the constant itself.
        EXPECT_NEAR(ask(R"({"operation":"level"})").at("level").to_number<double>(), value, 1e-6);
        // The level has to be asked for before this, since transcribing ends the recording.
        EXPECT_EQ(ask(R"({"operation":"transcribe"})"), (json::value{{"seconds", seconds}, {"text", ""}}));
    }
    // The fake model logs its loading here, so a missing file after all three cases means that it
    // was never loaded.
    EXPECT_FALSE(fs::exists(folder() / "fake-whisper.log"));
}

TEST_F(VoiceServiceTest, DevicesListOnlyInputsByTheirIndexInTheFullList)
{
    // The ids go from 0 to 2 because the list is not renumbered after the devices without inputs
    // are left out. An id can so be sent back as the "device" of a "record".
    EXPECT_EQ(ask(R"({"operation":"devices"})"),
              json::parse(R"([{"id":0,"name":"Fake Microphone"},{"id":2,"name":"USB Mic"}])"));
}

TEST_F(VoiceServiceTest, TheChimeIsPlayedAtTheOutputRateWithItsLoudnessLimits)
{
    EXPECT_EQ(ask(R"({"operation":"preview_chime","sound":2})"), json::parse(R"({"played":true})"));
    EXPECT_EQ(testing::read_file(folder() / "fake-chime.rate"), "48000");
    // Raw samples carry no header, so sox must be told their format again. Its stat report goes to
    // stderr, which is why run() has to collect both streams. 0.4 s at 48 kHz are 19200 samples.
    auto stat = run("sox -t raw -r 48000 -e floating-point -b 32 -c 1 " + quoted(folder() / "fake-chime.f32") +
                    " -n stat");
    EXPECT_NE(stat.find("Length (seconds):      0.400000"), std::string::npos) << stat;
    auto at = stat.find("Maximum amplitude:");
    ASSERT_NE(at, std::string::npos) << stat;
    // 18 is the length of "Maximum amplitude:"; stod skips the spaces that follow it.
    double peak = std::stod(stat.substr(at + 18));
    // Scaled to at most a peak of 0.14, then by 0.40.
    EXPECT_GT(peak, 0.01);
    // 0.14 * 0.40 = 0.056, with a little room for rounding. The lower bound above catches a chime
    // that is silent.
    EXPECT_LE(peak, 0.0561);
    // Sounds count from 0 in a request but from 1 in the message, so 8 is the first one out of
    // range. A boolean or a string is refused as well, even when it holds a valid number.
    for (auto sound : {"8", "-1", "true", "\"2\""})
        EXPECT_EQ(refusal(std::string(R"({"operation":"preview_chime","sound":)") + sound + "}"),
                  "Choose a start sound from 1 to 8.");
    // "record" plays its chime too, unless told not to; a bad style never
    // stops the recording.
    fs::remove(folder() / "fake-chime.f32");
    speak(1.0);
    ask(R"({"operation":"record","sound":0})");
    EXPECT_TRUE(fs::exists(folder() / "fake-chime.f32"));
    // The file is removed again so that a chime played by either of the next two recordings would
    // show. Sound 9 is out of range, yet ask() still expects that recording to start.
    fs::remove(folder() / "fake-chime.f32");
    ask(R"({"operation":"record","chime":false})");
    ask(R"({"operation":"record","sound":9})");
    EXPECT_FALSE(fs::exists(folder() / "fake-chime.f32"));
}

TEST_F(VoiceServiceTest, Refusals)
{
    struct Case {
        std::string request;
        std::string message;
    };
    // Nothing is being recorded during these cases. That is why the unknown processor "npu" is
    // answered with the missing recording: that check comes first. An empty message means that
    // only MIC_PREFIX is compared.
    const Case cases[] = {
        {R"({"text":"x"})", "Unknown voice operation."},
        {R"("devices")", "Unknown voice operation."},
        {R"({"operation":7})", "Unknown voice operation."},
        {R"({"operation":"dance"})", "Unknown voice operation."},
        {R"({"operation":"setup_gpu"})", "CUDA voice support is not available in this build. Use CPU dictation."},
        {R"({"operation":"transcribe"})", "Start a recording first."},
        {R"({"operation":"transcribe","processor":"npu"})", "Start a recording first."},
        {R"({"operation":"record","device":5})", ""},
        {R"({"operation":"record","device":"x"})", "Choose a microphone from the list."},
    };
    for (const auto& [request, message] : cases) {
        auto error = refusal(request);
        if (message.empty())
            EXPECT_TRUE(error.starts_with(MIC_PREFIX)) << error;
        else
            EXPECT_EQ(error, message) << request;
    }
    speak(1.0);
    ask(R"({"operation":"record","chime":false})");
    wait_for_capture(1.0);
    EXPECT_EQ(refusal(R"({"operation":"transcribe","processor":"npu"})"), "Choose Auto, GPU, or CPU.");
    // A fresh recording keeps the "gpu" case independent of what the refused "npu" request did to
    // the previous one. The audio file is still there, so speak() is not needed again.
    ask(R"({"operation":"record","chime":false})");
    wait_for_capture(1.0);
    EXPECT_EQ(refusal(R"({"operation":"transcribe","processor":"gpu"})"),
              "CUDA voice support is not installed. Choose CPU or Auto.");
    // The limit counts the compact JSON of the whole request.
    std::string padding(32000 - std::string(R"({"operation":"devices","x":""})").size(), 'a');
    // The request without padding is 30 characters, so 31970 more make exactly 32000, which is
    // accepted. One more character makes 32001 and is refused.
    EXPECT_TRUE(service_.handle(json::parse(R"({"operation":"devices","x":")" + padding + "\"}")));
    EXPECT_EQ(refusal(R"({"operation":"devices","x":")" + padding + "a\"}"), "Voice request too large.");
}

TEST_F(VoiceServiceTest, OnlyDevicesAndChimesWorkBeforeTheComponentsAreInstalled)
{
    // Only the model goes; the runtime link stays, so the worker can still start for devices and
    // chimes.
    fs::remove(folder() / "models" / "whisper-base.en" / "model.bin");
    for (auto operation : {"record", "level", "transcribe"})
        EXPECT_EQ(refusal(std::string(R"({"operation":")") + operation + "\"}"),
                  "Install local voice components first.");
    ask(R"({"operation":"devices"})");
    ask(R"({"operation":"preview_chime"})");
    // A directory is not the model.
    fs::create_directory(folder() / "models" / "whisper-base.en" / "model.bin");
    EXPECT_EQ(refusal(R"({"operation":"level"})"), "Install local voice components first.");
}

TEST_F(VoiceServiceTest, WorkerOperationsWaitForSetup)
{
    // Sets the flag by hand, with no setup running, so the refusals come from the flag alone.
    // Clearing it must be enough for the same service to work again.
    service_.set_installing(true);
    for (auto operation : {"devices", "record", "preview_chime"})
        EXPECT_EQ(refusal(std::string(R"({"operation":")") + operation + "\"}"), "Wait for voice setup to finish.");
    service_.set_installing(false);
    ask(R"({"operation":"devices"})");
}

TEST_F(VoiceServiceTest, CancelKillsTheWorkerAndTheNextOperationStartsAFreshOne)
{
    speak(1.0);
    ask(R"({"operation":"record","chime":false})");
    wait_for_capture(1.0);
    // This text could not run as the worker. The proper refusal further down therefore needs the
    // script to be written again before the new worker starts.
    testing::write_file(folder() / "worker.py", "stale");
    EXPECT_EQ(ask(R"({"operation":"cancel"})"), json::value(nullptr));
    // The new worker has no recording, and its script was written again.
    EXPECT_EQ(refusal(R"({"operation":"transcribe"})"), "Start a recording first.");
    EXPECT_NE(testing::read_file(folder() / "worker.py"), "stale");
}

TEST_F(VoiceServiceTest, CancelDuringAnExchangeEndsItWithTheWorkersEnd)
{
    // A worker that reads the request and never answers.
    fs::remove(folder() / "runtime" / "bin" / "python");
    // exec puts sleep in the place of the shell, so killing the worker leaves no child behind that
    // holds its output pipe open. The file touched shows that the request has arrived.
    testing::write_file(folder() / "runtime" / "bin" / "python",
                        "#!/bin/sh\nread line\ntouch got-request\nexec sleep 300\n");
    fs::permissions(folder() / "runtime" / "bin" / "python", fs::perms::owner_all);
    auto pending = std::async(std::launch::async,
                              [this] { return service_.handle(json::parse(R"({"operation":"devices"})")); });
    // Cancelling before the worker has read the request would test something else, so this waits
    // until the exchange is under way.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!fs::exists(folder() / "got-request") && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(fs::exists(folder() / "got-request"));
    // handle() is still blocked in the other thread here, so the cancel must get through without
    // waiting for that exchange to end.
    EXPECT_EQ(ask(R"({"operation":"cancel"})"), json::value(nullptr));
    auto reply = pending.get();
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), "Voice process ended or returned invalid data.");
}

TEST_F(VoiceServiceTest, WorkersThatAnswerBadlyFailCleanly)
{
    struct Case {
        std::string script;
        std::string message;
    };
    // The third script writes 262145 characters, one over the limit of 262144. In the fifth, "ok"
    // is the number 1, which does not count as true. An error text from the worker is passed on,
    // and "Speech failed." takes its place when there is none.
    const Case cases[] = {
        {"read line\necho 'not json'\n", "Voice process ended or returned invalid data."},
        {"read line\nexit 3\n", "Voice process ended or returned invalid data."},
        {"read line\nhead -c 262145 /dev/zero | tr '\\0' x\necho\n", "Voice process ended or returned invalid data."},
        {"read line\necho '{\"ok\":false}'\n", "Speech failed."},
        {"read line\necho '{\"ok\":1,\"value\":2}'\n", "Speech failed."},
        {"read line\necho '{\"ok\":false,\"error\":\"Mic gone.\"}'\n", "Mic gone."},
    };
    auto python = folder() / "runtime" / "bin" / "python";
    for (const auto& [script, message] : cases) {
        // Ends the worker left from the previous case, so that the next request starts the new
        // script.
        ask(R"({"operation":"cancel"})");
        // The first time, this is the link to /usr/bin/python3. Without the removal the script
        // would be written through the link to the system's Python.
        fs::remove(python);
        testing::write_file(python, "#!/bin/sh\n" + script);
        fs::permissions(python, fs::perms::owner_all);
        EXPECT_EQ(refusal(R"({"operation":"devices"})"), message) << script;
    }
    // A reply of exactly the limit is still read.
    ask(R"({"operation":"cancel"})");
    fs::remove(python);
    // The reply is 22 characters around the value, so 262122 of them make a line of 262144 without
    // its newline. The last "read line" of the script keeps the worker alive after its answer.
    std::string value(262144 - std::string(R"({"ok":true,"value":""})").size(), 'v');
    testing::write_file(folder() / "reply.json", R"({"ok":true,"value":")" + value + "\"}\n");
    testing::write_file(python, "#!/bin/sh\nread line\ncat reply.json\nread line\n");
    fs::permissions(python, fs::perms::owner_all);
    EXPECT_EQ(ask(R"({"operation":"devices"})"), json::value(value));
    // A runtime that cannot start reports the system's error.
    ask(R"({"operation":"cancel"})");
    fs::remove(python);
    testing::write_file(python, "not a program");
    // No permissions are set this time, so the file is not executable and starting it fails.
    EXPECT_EQ(refusal(R"({"operation":"devices"})"), "Permission denied");
}

TEST_F(VoiceServiceTest, CopyWritesTheTranscriptToTheClipboard)
{
    EXPECT_EQ(service_.copy(json::parse(R"({"operation":"copy","text":""})")), json::value(true));
    EXPECT_EQ(clipboard_, "");
    // Not subject to the request limit.
    std::string text(64000, 't');
    // 64000 characters is the longest transcript accepted; the table below refuses 64001.
    EXPECT_EQ(service_.copy(json::value{{"operation", "copy"}, {"text", text}}), json::value(true));
    EXPECT_EQ(clipboard_, text);
    struct Case {
        json::value request;
        std::string message;
    };
    // The explicit length 3 keeps the zero byte inside the string; without it the literal would
    // end after "a".
    const Case cases[] = {
        {json::parse(R"({"operation":"copy"})"), "Missing transcript."},
        {json::parse(R"({"operation":"copy","text":5})"), "Missing transcript."},
        {json::value{{"operation", "copy"}, {"text", text + "t"}}, "Invalid transcript."},
        {json::value{{"operation", "copy"}, {"text", std::string("a\0b", 3)}}, "Invalid transcript."},
    };
    for (const auto& [request, message] : cases)
        EXPECT_EQ(service_.copy(request).error(), message);
    // An error from the clipboard comes back from copy() unchanged.
    clipboard_fails_ = true;
    EXPECT_EQ(service_.copy(json::parse(R"({"operation":"copy","text":"hi"})")).error(), "No clipboard owner.");
}

}  // namespace
}  // namespace qm::voice
