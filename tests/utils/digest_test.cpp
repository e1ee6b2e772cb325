/*
 * Tests digest_hex() and the streaming Digest class against fixed expected hex strings. It also
 * checks that feeding data in pieces of any size gives the same result as a single call. A
 * finished digest can be read again but no longer updated, and unknown or variable-length
 * algorithm names are refused at construction.
 */
#include "utils/digest.h"

#include <stdexcept>

#include <gtest/gtest.h>

#include "utils/errors.h"

namespace tw {
namespace {

// Reference values from the algorithms' published test vectors.
TEST(Digest, KnownVectors) {
    struct Case {
        const char* algorithm;
        std::string input;
        const char* hex;
    };
    const std::string fox = "The quick brown fox jumps over the lazy dog";
    const std::vector<Case> cases = {
        {"sha256", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"sha256", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"sha256", fox, "d7a8fbb307d7809469ca9abcb0082e4f8d5651e46d3cdb762d02d0bf37c9e592"},
        {"md5", "", "d41d8cd98f00b204e9800998ecf8427e"},
        {"md5", fox, "9e107d9d372bb6826bd81d3542a419d6"},
        {"sha1", "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {"sha1", fox, "2fd4e1c67a2d28fced849ee1bb76e7391b93eb12"},
        // Embedded NUL and high bytes are data, not terminators or text.
        {"md5", std::string("a\0b\xff", 4), "0dd4df5b5be53b9566c53387ec9a7bac"},
    };
    // The trace names the algorithm and input length, since some inputs are empty or binary and
    // would print poorly.
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.algorithm) + " of " + std::to_string(c.input.size()) + " bytes");
        EXPECT_EQ(digest_hex(c.algorithm, c.input), c.hex);
    }
}

TEST(Digest, StreamingEqualsOneShotWhateverThePieces) {
    // 1,000,003 bytes is not a multiple of any piece size below, so each run ends on a short
    // piece. Each byte is (i*131) ^ (i>>9) truncated to char; for example, i = 1 gives 131.
    std::string data(1'000'003, '\0');
    for (std::size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<char>((i * 131) ^ (i >> 9));
    }
    // A million 'a's: the classic long-message vector.
    Digest million("sha256");
    // 1000 updates of 1000 bytes each give the million-byte message.
    for (int i = 0; i < 1000; ++i) {
        million.update(std::string(1000, 'a'));
    }
    EXPECT_EQ(million.hex(), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");

    // With 65537-byte pieces, 15 full pieces cover 983055 bytes and the last carries 16948. With
    // 1-byte pieces, every byte is its own update.
    for (const std::size_t piece : {std::size_t{1}, std::size_t{4096}, std::size_t{65537}}) {
        Digest d("sha1");
        for (std::size_t pos = 0; pos < data.size(); pos += piece) {
            // substr clamps at the end, so the last piece is just what remains.
            d.update(std::string_view(data).substr(pos, piece));
        }
        EXPECT_EQ(d.hex(), digest_hex("sha1", data)) << "pieces of " << piece;
        // SHA-1 always yields 20 bytes, whether read through size() or bytes().
        EXPECT_EQ(d.size(), 20u);
        EXPECT_EQ(d.bytes().size(), 20u);
    }
}

TEST(Digest, FinishedDigestIsStableAndClosed) {
    Digest d("md5");
    d.update("abc");
    const std::string first = d.hex();
    EXPECT_EQ(d.hex(), first);
    // Reading hex() finishes the digest: hex() then returns the same text again, while update()
    // throws logic_error.
    EXPECT_THROW(d.update("more"), std::logic_error);
}

TEST(Digest, UnknownOrUnboundedAlgorithmsAreRefused) {
    // A misspelled name, an empty name and a variable-output-length algorithm must all be refused.
    for (const char* name : {"sha257", "", "shake128"}) {
        SCOPED_TRACE(name);
        EXPECT_THROW(Digest{name}, InvalidArgumentError);
    }
}

}  // namespace
}  // namespace tw
