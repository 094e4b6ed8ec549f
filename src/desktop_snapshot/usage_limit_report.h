#pragma once
// How much of the user's subscription limits is used, as it travels: the
// usage-limit command's reply and the desktop snapshot's usage limits (which
// list no provider) share this form.

#include "common/json/record.h"

#include <boost/describe/class.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qm {

struct UsageLimitWindow {
    std::string kind;
    std::string label;
    std::optional<std::string> resets_at;
    // None (written as null) when the share is not a number.
    std::optional<double> used_percent;
    std::optional<std::int64_t> window_minutes;
    friend bool operator==(const UsageLimitWindow&, const UsageLimitWindow&) = default;
};
BOOST_DESCRIBE_STRUCT(UsageLimitWindow, (), (kind, label, resets_at, used_percent, window_minutes))

struct UsageLimitProviderReport {
    Omittable<std::string> retry_at;
    std::optional<std::string> message;
    std::optional<std::string> plan_type;
    std::string provider;
    std::string status;
    std::string updated_at;
    std::vector<UsageLimitWindow> windows;
    friend bool operator==(const UsageLimitProviderReport& a, const UsageLimitProviderReport& b)
    {
        const std::optional<std::string>& a_retry = a.retry_at;
        const std::optional<std::string>& b_retry = b.retry_at;
        return a_retry == b_retry && a.message == b.message && a.plan_type == b.plan_type && a.provider == b.provider &&
               a.status == b.status && a.updated_at == b.updated_at && a.windows == b.windows;
    }
};
BOOST_DESCRIBE_STRUCT(UsageLimitProviderReport, (),
                      (retry_at, message, plan_type, provider, status, updated_at, windows))

struct UsageLimitReport {
    std::vector<UsageLimitProviderReport> providers;
    std::string updated_at;
};
BOOST_DESCRIBE_STRUCT(UsageLimitReport, (), (providers, updated_at))

}  // namespace qm
