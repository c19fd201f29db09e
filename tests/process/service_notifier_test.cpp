// Where NOTIFY_SOCKET says to send: a local socket address, or nothing at all.
#include "process/service_notifier.hpp"

#include <cstddef>
#include <gtest/gtest.h>
#include <string>

namespace tarnwick {
namespace {

constexpr std::size_t PathOffset = offsetof(sockaddr_un, sun_path);

TEST(NotifyAddress, APathIsTakenWithItsEndingZero) {
    const auto to = notifyAddress("/run/systemd/notify");
    ASSERT_TRUE(to);
    EXPECT_EQ(to->address.sun_family, AF_UNIX);
    EXPECT_STREQ(to->address.sun_path, "/run/systemd/notify");
    EXPECT_EQ(to->length, PathOffset + sizeof "/run/systemd/notify");
}

// '@' stands for the leading zero of an abstract name, which is exactly the bytes after it.
TEST(NotifyAddress, AnAbstractNameIsItsBytesAfterAZero) {
    const auto to = notifyAddress("@manager/notify");
    ASSERT_TRUE(to);
    EXPECT_EQ(to->length, PathOffset + std::string("@manager/notify").size());
    EXPECT_EQ(std::string(to->address.sun_path, to->length - PathOffset),
              std::string("\0manager/notify", 15));
}

TEST(NotifyAddress, WhatNamesNoLocalSocketMeansNoNotifier) {
    const std::string longest(sizeof(sockaddr_un{}.sun_path) - 1, 'x');
    const struct {
        std::string text;
        bool taken;
    } cases[] = {
        {"", false},
        {"@", false},
        {"/", false},
        {"notify", false}, // relative: to wherever the tool runs
        {"./notify", false},
        {"vsock:2:1234", false}, // another family
        {std::string("/run/a\0b", 8), false},
        {"/" + longest, false}, // one byte too long with its ending zero
        {"/" + longest.substr(1), true},
        {"@" + longest.substr(1), true},
        {"@" + longest, true}, // no ending zero: all of the room
        {"@" + longest + "x", false},
        {std::string("@a\0b", 4), true}, // an abstract name may hold a zero byte
    };
    for (const auto& c : cases)
        EXPECT_EQ(notifyAddress(c.text).has_value(), c.taken) << c.text;
}

} // namespace
} // namespace tarnwick
