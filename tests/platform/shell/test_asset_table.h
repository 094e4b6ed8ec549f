#pragma once
// An asset table made at test time: real brotli streams under chosen keys,
// with chosen hash lists and placeholder tokens.

#include "platform/shell/assets.h"

#include <brotli/encode.h>

#include <algorithm>
#include <deque>
#include <string>
#include <vector>

namespace qm::shell::fixtures {

inline constexpr std::string_view SCRIPT_TOKEN = "@@script-nonce@@";
inline constexpr std::string_view STYLE_TOKEN = "@@style-nonce@@";

inline std::vector<std::uint8_t> brotli(std::string_view text)
{
    size_t size = BrotliEncoderMaxCompressedSize(text.size()) + 16;
    std::vector<std::uint8_t> out(size);
    BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, text.size(),
                          reinterpret_cast<const uint8_t*>(text.data()), &size, out.data());
    out.resize(size);
    return out;
}

struct TestFile {
    std::string key;
    std::string contents;
    bool corrupt = false;  // stored bytes that are no brotli stream
};

class TestAssetTable {
public:
    explicit TestAssetTable(std::vector<TestFile> files, std::vector<CspHash> global = {},
                            std::vector<CspHash> index_hashes = {})
        : global_(std::move(global)), index_hashes_(std::move(index_hashes))
    {
        std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.key < b.key; });
        for (auto& file : files) {
            keys_.push_back(file.key);
            bytes_.push_back(file.corrupt ? std::vector<std::uint8_t>{0xFF, 0x00, 0x13, 0x37} : brotli(file.contents));
            records_.push_back(AssetRecord{keys_.back(), bytes_.back()});
        }
        documents_.push_back(DocumentHashes{"/index.html", index_hashes_});
        table_ = AssetTable{records_, global_, documents_, SCRIPT_TOKEN, STYLE_TOKEN};
    }
    TestAssetTable(const TestAssetTable&) = delete;

    const AssetTable& table() const { return table_; }

private:
    std::deque<std::string> keys_;
    std::deque<std::vector<std::uint8_t>> bytes_;
    std::vector<AssetRecord> records_;
    std::vector<CspHash> global_;
    std::vector<CspHash> index_hashes_;
    std::vector<DocumentHashes> documents_;
    AssetTable table_;
};

}  // namespace qm::shell::fixtures
