/*
 * Checks how an error code becomes an IoError: the code's category, not its number, decides the
 * kind, and the expected texts and numbers are those of Linux.
 */
#include "wire/io.hpp"

#include <boost/asio/error.hpp>
#include <gtest/gtest.h>

#include <cerrno>

namespace sockward {
namespace {

TEST(IoErrorTest, SystemErrorTextIsTheDescriptionAndTheNumber) {
    struct Case {
        boost::system::error_code ec;
        const char* text;
        int os_errno;
    };
    const Case cases[] = {
        {{EPIPE, boost::system::system_category()}, "Broken pipe (os error 32)", EPIPE},
        {{ECONNRESET, boost::system::system_category()}, "Connection reset by peer (os error 104)", ECONNRESET},
        {{ENOENT, boost::system::generic_category()}, "No such file or directory (os error 2)", ENOENT},
    };
    for (const Case& c : cases) {
        const IoError e = IoError::from(c.ec);
        EXPECT_EQ(e.kind, IoErrorKind::System);
        EXPECT_EQ(e.text(), c.text);
        EXPECT_EQ(e.os_errno, c.os_errno);
    }
}

TEST(IoErrorTest, ErrorOutsideTheSystemCategoriesIsOtherWithItsMessage) {
    // Asio's eof has the value 2, the same as ENOENT above, but it belongs to Asio's own category,
    // so it must come out without an os_errno.
    const boost::system::error_code eof = boost::asio::error::eof;
    const IoError e = IoError::from(eof);
    EXPECT_EQ(e.kind, IoErrorKind::Other);
    EXPECT_EQ(e.text(), eof.message());
    EXPECT_EQ(e.os_errno, 0);
}

}  // namespace
}  // namespace sockward
