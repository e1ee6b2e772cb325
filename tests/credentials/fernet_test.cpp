/*
 * Checks the Fernet code against the published test vectors, against its own round trips and
 * tampering, and against the Python cryptography package. encrypt_at with a fixed time and a
 * counting IV makes encryption repeatable, so its output can be compared with the published token.
 * decrypt_with_ttl takes the current time as an argument, which lets expiry be tested. fault_of
 * runs a call and returns the fault carried by the FernetError it throws, so each case can name
 * why a token or key was refused. The interop tests exchange keys and tokens with a Python script
 * and pass plaintext as hex.
 */
#include "credentials/fernet.h"

#include <cerrno>
#include <cstring>
#include <functional>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "python_runner.h"

extern char** environ;

namespace tw::fernet {
namespace {

// The published Fernet test vectors: one key, "hello" at 1985-10-26T01:20:00-07:00.
constexpr const char* SPEC_KEY = "cw_0x689RpI-jtRR7oE8h_eQsKImvJapLeSbXpwF4e4=";
constexpr const char* SPEC_TOKEN =
    "gAAAAAAdwJ6wAAECAwQFBgcICQoLDA0ODy021cpGVWKZ_eEwCGM4BLLF_5CV9dOPmrhuVUPgJobwOz7JcbmrR64jVmpU4IwqDA==";
constexpr std::uint64_t SPEC_TIME = 499162800;  // 1985-10-26T01:20:00-07:00
constexpr std::int64_t SPEC_NOW = 499162801;    // one second later

// A string literal with its embedded NUL bytes, minus the terminator.
template <std::size_t N>
std::string bytes_of(const char (&literal)[N]) {
    // N counts the terminator, so N - 1 keeps every byte before it, embedded NULs included.
    return std::string(literal, N - 1);
}

// IV bytes 0, 1, 2 and so on; with it and SPEC_TIME, encrypt_at reproduces the published token.
Iv counting_iv() {
    Iv iv{};
    for (std::size_t i = 0; i < iv.size(); ++i) {
        iv[i] = static_cast<std::uint8_t>(i);
    }
    return iv;
}

// Other exception types propagate. When nothing is thrown the failure is recorded and BadKey is
// returned only to have a value, so a case expecting BadKey still fails.
Fault fault_of(const std::function<void()>& call) {
    try {
        call();
    } catch (const FernetError& e) {
        return e.fault();
    }
    ADD_FAILURE() << "no FernetError thrown";
    return Fault::BadKey;
}

TEST(FernetVectors, GenerateMatchesPublishedToken) {
    EXPECT_EQ(encrypt_at(SPEC_KEY, "hello", SPEC_TIME, counting_iv()), SPEC_TOKEN);
}

TEST(FernetVectors, VerifyPublishedToken) {
    // SPEC_NOW is one second after the token time, well inside the 60-second time-to-live.
    EXPECT_EQ(decrypt_with_ttl(SPEC_KEY, SPEC_TOKEN, 60, SPEC_NOW), "hello");
    // Without a time-to-live the age of the token does not matter.
    EXPECT_EQ(decrypt(SPEC_KEY, SPEC_TOKEN), "hello");
}

TEST(FernetVectors, InvalidTokensAreRefusedWithTheirFault) {
    struct Case {
        const char* desc;
        const char* token;
        std::int64_t now;
        Fault fault;
    };
    const Case cases[] = {
        {"incorrect mac",
         "gAAAAAAdwJ6xAAECAwQFBgcICQoLDA0OD3HkMATM5lFqGaerZ-fWPAl1-szkFVzXTuGb4hR8AKtwcaX1YdykQUFBQUFBQUFBQQ==",
         SPEC_NOW, Fault::BadSignature},
        {"too short", "gAAAAAAdwJ6xAAECAwQFBgcICQoLDA0OD3HkMATM5lFqGaerZ-fWPA==", SPEC_NOW, Fault::BadToken},
        {"invalid base64",
         "%%%%%%%%%%%%%AECAwQFBgcICQoLDA0OD3HkMATM5lFqGaerZ-fWPAl1-szkFVzXTuGb4hR8AKtwcaX1YdykRtfsH-p1YsUD2Q==",
         SPEC_NOW, Fault::BadToken},
        {"payload size not multiple of block size",
         "gAAAAAAdwJ6xAAECAwQFBgcICQoLDA0OD3HkMATM5lFqGaerZ-fWPOm73QeoCk9uGib28Xe5vz6oxq5nmxbx_v7mrfyudzUm", SPEC_NOW,
         Fault::BadToken},
        {"payload padding error",
         "gAAAAAAdwJ6xAAECAwQFBgcICQoLDA0ODz4LEpdELGQAad7aNEHbf-JkLPIpuiYRLQ3RtXatOYREu2FWke6CnJNYIbkuKNqOhw==",
         SPEC_NOW, Fault::BadToken},
        {"far-future TS (unacceptable clock skew)",
         "gAAAAAAdwStRAAECAwQFBgcICQoLDA0OD3HkMATM5lFqGaerZ-fWPAnja1xKYyhd-Y6mSkTOyTGJmw2Xc2a6kBd-iX9b_qXQcw==",
         SPEC_NOW, Fault::Expired},
        {"expired TTL",
         "gAAAAAAdwJ6xAAECAwQFBgcICQoLDA0OD3HkMATM5lFqGaerZ-fWPAl1-szkFVzXTuGb4hR8AKtwcaX1YdykRtfsH-p1YsUD2Q==",
         499162891, Fault::Expired},
        {"incorrect IV (causes padding error)",
         "gAAAAAAdwJ6xBQECAwQFBgcICQoLDA0OD3HkMATM5lFqGaerZ-fWPAkLhFLHpGtDBRLRTZeUfWgHSv49TF2AUEZ1TIvcZjK1zQ==",
         SPEC_NOW, Fault::BadToken},
        {"very short payload size", "gAAAAABdnQ1TUKh2OE_ggbyCIxfg", SPEC_NOW, Fault::BadToken},
        {"super short payload size", "gAAA", SPEC_NOW, Fault::BadToken},
    };
    // Every case uses a 60-second time-to-live. The expired case's now is 90 seconds after
    // SPEC_NOW, and a timestamp ahead of now is refused as Expired too.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.desc);
        EXPECT_EQ(fault_of([&] { decrypt_with_ttl(SPEC_KEY, c.token, 60, c.now); }), c.fault);
    }
}

TEST(Fernet, RoundTripsAnyBytesUnderAFreshKey) {
    const std::string key = generate_key();
    // 32 bytes in base64url take 44 characters, the last one a pad sign.
    ASSERT_EQ(key.size(), 44u);
    EXPECT_EQ(key.back(), '=');
    EXPECT_EQ(base64url_decode(key).size(), 32u);
    EXPECT_NE(generate_key(), key);

    // Lengths around the block size, NUL bytes, invalid UTF-8 and Korean text.
    const std::string plaintexts[] = {
        "", "a", std::string(15, 'x'), std::string(16, 'y'), std::string(17, 'z'),
        bytes_of("nul\0inside\xff\xfe"), "비밀번호 🔑", std::string(1000, 'q'),
    };
    for (const std::string& plain : plaintexts) {
        SCOPED_TRACE(plain.size());
        const std::string token = encrypt(key, plain);
        EXPECT_TRUE(token.starts_with("gAAAAA"));
        EXPECT_EQ(decrypt(key, token), plain);
        // A random IV per call: the same text never gives the same token twice.
        EXPECT_NE(encrypt(key, plain), token);
    }
}

TEST(Fernet, AnyAlteredByteOrAnotherKeyIsRefused) {
    const std::string key = generate_key();
    const std::string token = encrypt(key, "secret");
    EXPECT_EQ(fault_of([&] { decrypt(generate_key(), token); }), Fault::BadSignature);

    // Each byte of the decoded token has its low bit flipped in turn; only byte 0 gives BadToken,
    // so it is checked before the signature, which covers every other byte.
    const std::string raw = base64url_decode(token);
    for (std::size_t i = 0; i < raw.size(); ++i) {
        SCOPED_TRACE(i);
        std::string altered = raw;
        altered[i] = static_cast<char>(altered[i] ^ 0x01);
        const Fault expected = i == 0 ? Fault::BadToken : Fault::BadSignature;
        EXPECT_EQ(fault_of([&] { decrypt(key, base64url_encode(altered)); }), expected);
    }
}

TEST(Fernet, MalformedKeysAreRefused) {
    const std::string good = generate_key();
    const std::string keys[] = {
        "",
        "c2hvcnQ=",                      // 5 bytes
        good.substr(0, 40),              // 30 bytes
        good + "AAAA",                   // 35 bytes
        "+" + good.substr(1),            // standard, not URL-safe, alphabet
        good.substr(0, 43) + "\n",       // stray character
    };
    for (const std::string& key : keys) {
        SCOPED_TRACE(key);
        // A key must be base64url text of exactly 32 bytes; is_valid_key, encrypt and decrypt all
        // refuse each malformed one.
        EXPECT_FALSE(is_valid_key(key));
        EXPECT_EQ(fault_of([&] { encrypt(key, "x"); }), Fault::BadKey);
        EXPECT_EQ(fault_of([&] { decrypt(key, SPEC_TOKEN); }), Fault::BadKey);
    }
    EXPECT_TRUE(is_valid_key(good));
    EXPECT_TRUE(is_valid_key(SPEC_KEY));
}

TEST(Base64Url, EncodesAndDecodesStrictly) {
    const std::pair<std::string, std::string> pairs[] = {
        {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"\xfb\xff", "-_8="},
    };
    for (const auto& [bytes, text] : pairs) {
        EXPECT_EQ(base64url_encode(bytes), text);
        EXPECT_EQ(base64url_decode(text), bytes);
    }
    // Missing padding is accepted, but padding that is present must be complete and in place.
    EXPECT_EQ(base64url_decode("Zg"), "f");  // unpadded input is accepted
    // Refused: the standard alphabet, whitespace, partial, excess or misplaced padding, and
    // lengths one more than a multiple of four.
    for (const char* bad : {"+/8=", "Zm9v\n", "Zm 9v", "Zg=", "Z===", "Zm=9v", "Zg===", "Z", "Zm9vY"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(fault_of([&] { base64url_decode(bad); }), Fault::BadToken);
    }
}

// ---- Interoperability with an independent implementation -------------------

using Outcome = test::PythonOutcome;
using test::run_python;

// Given "decrypt", the script prints the plaintext as hex; otherwise it makes a key and prints the
// key, a newline, and a token for the bytes given in hex.
constexpr const char* PY_FERNET = R"(
import sys
from cryptography.fernet import Fernet
if sys.argv[1] == "decrypt":
    sys.stdout.write(Fernet(sys.argv[2].encode()).decrypt(sys.argv[3].encode()).hex())
else:
    key = Fernet.generate_key()
    sys.stdout.write(key.decode() + "\n" + Fernet(key).encrypt(bytes.fromhex(sys.argv[2])).decode())
)";

// Lowercase hex, two digits per byte, the same form Python's bytes.hex() prints.
std::string to_hex(std::string_view bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (const char c : bytes) {
        out += digits[static_cast<unsigned char>(c) >> 4];
        out += digits[static_cast<unsigned char>(c) & 15];
    }
    return out;
}

// Quotes, a shell substitution, a newline, a NUL and a 0xff byte: any quoting, line splitting or
// text decoding on the way would change the hex seen at the other end.
const std::string INTEROP_TEXT = bytes_of("비밀 p@ss \"quoted\" $(rm -rf /)\n\0\xff");

TEST(FernetInterop, PythonCryptographyDecryptsOurToken) {
    const std::string key = generate_key();
    // The key and token are passed as separate arguments; the script must exit with 0 and print
    // the plaintext hex.
    const Outcome result = run_python(PY_FERNET, {"decrypt", key, encrypt(key, INTEROP_TEXT)});
    ASSERT_EQ(result.exit_code, 0) << "/usr/bin/python3 with python3-cryptography is required: " << result.out;
    EXPECT_EQ(result.out, to_hex(INTEROP_TEXT));
}

TEST(FernetInterop, WeDecryptPythonCryptographyToken) {
    const Outcome result = run_python(PY_FERNET, {"encrypt", to_hex(INTEROP_TEXT)});
    ASSERT_EQ(result.exit_code, 0) << "/usr/bin/python3 with python3-cryptography is required: " << result.out;
    // The key is everything before the first newline and the token everything after it.
    const std::size_t newline = result.out.find('\n');
    ASSERT_NE(newline, std::string::npos) << result.out;
    const std::string key = result.out.substr(0, newline);
    const std::string token = result.out.substr(newline + 1);
    EXPECT_EQ(decrypt(key, token), INTEROP_TEXT);
    // The Python token fails under a different key of ours with the same fault as our own tokens.
    EXPECT_EQ(fault_of([&] { decrypt(generate_key(), token); }), Fault::BadSignature);
}

}  // namespace
}  // namespace tw::fernet
