#pragma once
// Descriptors opened without close-on-exec, as a library may open them: a
// listening socket on 127.0.0.1 and a file. A child started by the
// application must get neither.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace qm::testing {

class LeakedDescriptors {
public:
    LeakedDescriptors() : listener_(::socket(AF_INET, SOCK_STREAM, 0)), file_(::open("/dev/null", O_RDONLY))
    {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(::listen(listener_, 1), 0);
        EXPECT_GE(file_, 0);
    }
    ~LeakedDescriptors()
    {
        ::close(listener_);
        ::close(file_);
    }
    LeakedDescriptors(const LeakedDescriptors&) = delete;
    LeakedDescriptors& operator=(const LeakedDescriptors&) = delete;

private:
    int listener_;
    int file_;
};

// What a child that lists its descriptors with LIST_DESCRIPTORS prints when
// it holds only its standard streams.
inline constexpr const char* ONLY_STANDARD_STREAMS = "0\n1\n2\n";
// A shell command that lists the shell's own descriptors, one a line, from
// a child of its own (two commands, so that the shell cannot become `ls`).
inline constexpr const char* LIST_DESCRIPTORS = "ls /proc/$$/fd; exit 0";

}  // namespace qm::testing
