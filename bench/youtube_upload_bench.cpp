// A 1 GiB upload through the YouTube tool server (the test build of the
// executable's side modes) to a streaming stand-in for Google's upload
// endpoint on 127.0.0.1 over TLS, with one interruption and its resumption.
// Reports the side mode's peak resident size (VmHWM, read while it still
// runs) and the time of the whole upload. The file is sparse, so the disk
// is not the limit.

#include "plugins/plugin_credentials.h"
#include "process/process.h"
#include "support/temp_dir.h"
#include "support/test_ca.h"

#include <benchmark/benchmark.h>
#include <boost/json.hpp>

#include <fcntl.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

void BM_YoutubeUploadOneGibibyte(benchmark::State& state)
{
    constexpr std::uint64_t SIZE = 1ull << 30;
    for (auto _ : state) {
        qm::testing::TempDir temp;
        auto ca = qm::testing::make_test_ca(temp / "ca", {"oauth2.googleapis.com", "www.googleapis.com"});
        fs::create_directories(temp / "data");
        fs::create_directories(temp / "root");
        qm::YoutubeCredential credential{"client-b", std::nullopt, "refresh-b", {}};
        if (!qm::write_plugin_credential(qm::keychain_in(temp / "data"), "00000000-0000-4000-8000-0000000000d1",
                                         qm::serialize_credential(credential))) {
            state.SkipWithError("the credential could not be stored");
            return;
        }
        int fd = ::open((temp / "root" / "big.mp4").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(SIZE)) != 0) {
            state.SkipWithError("the sparse file could not be made");
            return;
        }
        ::close(fd);
        auto request = qm::process_request_new(temp.path());
        request.timeout = std::chrono::minutes(10);
        auto ran = qm::run_process("node",
                                   {std::string(QM_GOOGLE_FIXTURES) + "/youtube_upload_drive.mjs", QM_GOOGLE_SIDE_MODES,
                                    (temp / "data").string(), (temp / "root").string(), "big.mp4",
                                    ca.certificate.string(), ca.key.string(), ca.ca.string(), "400000000"},
                                   request, qm::new_cancel_flag());
        if (!ran) {
            state.SkipWithError("the upload driver did not run");
            return;
        }
        boost::system::error_code error;
        auto printed = boost::json::parse(ran->stdout_text, error);
        const auto* fake = error ? nullptr : printed.as_object().if_contains("fake");
        if (!fake || fake->at("received").to_number<std::uint64_t>() != SIZE) {
            state.SkipWithError(("the upload did not arrive whole: " + ran->stdout_text).c_str());
            return;
        }
        state.counters["peak_resident_MiB"] = static_cast<double>(
                                                  printed.at("peakResidentKiB").to_number<std::int64_t>()) /
                                              1024.0;
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * SIZE));
}
BENCHMARK(BM_YoutubeUploadOneGibibyte)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
