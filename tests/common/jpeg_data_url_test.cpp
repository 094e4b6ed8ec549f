/*
 * Gives the decoder one input for each refusal, then a small JPEG it accepts, comparing exact
 * error texts.
 */
#include "common/jpeg_data_url.h"

#include "common/base64.h"
#include "support/jpeg_bytes.h"

#include <gtest/gtest.h>

namespace qm {
namespace {

using testing::jpeg_of_size;

TEST(JpegDataUrl, OnlyAWellFormedJpegIsDecoded)
{
    EXPECT_EQ(decode_jpeg_data_url("data:image/png;base64,AAAA").error(), "expected JPEG data URL");
    // The line break alone makes this payload invalid.
    EXPECT_EQ(decode_jpeg_data_url("data:image/jpeg;base64,/9j/\n2Q==").error(), "invalid base64");
    // Three bytes are refused for their size, while four get as far as the content check.
    EXPECT_EQ(decode_jpeg_data_url("data:image/jpeg;base64," + base64::encode("abc")).error(),
              "decoded image is out of bounds");
    EXPECT_EQ(decode_jpeg_data_url("data:image/jpeg;base64," + base64::encode("abcd")).error(), "image is not JPEG");
    EXPECT_TRUE(decode_jpeg_data_url("data:image/jpeg;base64," + base64::encode(jpeg_of_size(16))));
}

}  // namespace
}  // namespace qm
