#include "platform/network/private_network.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace qm::network {
namespace {

TEST(PrivateNetwork, OnlyANamespaceApartFromTheStartersWithOnlyLoopback)
{
    const NamespaceId system{4, 4026531833};
    const NamespaceId own{4, 4026532173};
    struct Case {
        const char* name;
        NamespaceView view;
        const char* refusal;  // none: private
    };
    const Case cases[] = {
        {"made for this line of processes", {own, {own, own, system}, {"lo"}}, nullptr},
        {"the system's, shared by every account", {system, {system, system}, {"lo", "eth0"}}, "shares"},
        {"shared, though it has only loopback", {system, {system}, {"lo"}}, "shares"},
        {"no ancestor could be read", {own, {}, {"lo"}}, "shares"},
        {"its own, but with a way out", {own, {system}, {"lo", "veth0", "wg0"}}, "besides lo: veth0, wg0"},
        {"unreadable", {std::nullopt, {system}, {"lo"}}, "cannot be read"},
        {"interfaces unknown", {own, {system}, {}, false}, "cannot be listed"},
    };
    for (const auto& c : cases) {
        auto verdict = judge_private(c.view);
        if (!c.refusal) {
            EXPECT_TRUE(verdict.has_value()) << c.name << ": " << verdict.error();
            continue;
        }
        ASSERT_FALSE(verdict.has_value()) << c.name;
        EXPECT_NE(verdict.error().find(c.refusal), std::string::npos) << c.name << ": " << verdict.error();
    }
}

TEST(PrivateNetwork, ObservesThisProcess)
{
    auto view = observe_namespace();
    ASSERT_TRUE(view.own.has_value());
    EXPECT_NE(view.own->inode, 0u);
    EXPECT_NE(std::find(view.interfaces.begin(), view.interfaces.end(), "lo"), view.interfaces.end());
}

}  // namespace
}  // namespace qm::network
