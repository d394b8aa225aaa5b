/*
 * Checks that TUTF8Decoder turns a subject into UTF-8 text only when the whole subject is one
 * well-formed utf-8 encoded word, and that it returns any other subject unchanged. The
 * parameterised table runs each subject through DecodeSubject on a fresh decoder. Two further
 * tests call DecodeQuoted directly, and check that broken Base64 inside a subject raises
 * EConvertError instead of coming back unchanged.
 */
#include <gtest/gtest.h>

#include "common/uErrors.h"
#include "common/uUTF8Decoder.h"

namespace {

// One subject and the exact string DecodeSubject must return for it; the two are equal whenever
// decoding is not expected.
struct DecodeCase {
    std::string In, Out;
};

class DecodeSubjectTest : public ::testing::TestWithParam<DecodeCase> {};

} // namespace

TEST_P(DecodeSubjectTest, GivesUTF8TextOrTheSubjectUnchanged) {
    TUTF8Decoder D;
    EXPECT_EQ(D.DecodeSubject(GetParam().In), GetParam().Out);
}

// Rules the table pins down: the charset matches only as lower-case "utf-8", text before the word
// ("Re: ") stops decoding, only the first of two words is used, bad hex escapes stay literal
// ("a=2", "a=zz b"), 13 characters is the shortest subject that decodes, and bytes that are not
// UTF-8 come out as replacement sequences.
INSTANTIATE_TEST_SUITE_P(
    EncodedWords, DecodeSubjectTest,
    ::testing::Values(
        DecodeCase{"=?utf-8?Q?Gr=C3=BC=C3=9Fe_aus_Berlin?=", "Grüße aus Berlin"},
        DecodeCase{"=?utf-8?B?SGVsbG8=?=", "Hello"},
        DecodeCase{"=?utf-8?b?R3LDvMOfZQ?=", "Grüße"},     // lower-case b, no fill
        DecodeCase{"=?utf-8?q?caf=c3=a9_ok?=", "café ok"}, // lower-case hex digits
        DecodeCase{"=?ISO-8859-1?Q?Caf=E9?=", "=?ISO-8859-1?Q?Caf=E9?="},
        DecodeCase{"=?UTF-8?B?SGVsbG8=?=", "=?UTF-8?B?SGVsbG8=?="}, // charset compared exactly
        DecodeCase{"Re: =?utf-8?B?SGVsbG8=?=", "Re: =?utf-8?B?SGVsbG8=?="},
        DecodeCase{"=?utf-8?Q?a=2?=", "a=2"}, DecodeCase{"=?utf-8?Q?a=zz_b?=", "a=zz b"},
        DecodeCase{"=?utf-8?X?SGVsbG8=?=", "=?utf-8?X?SGVsbG8=?="},
        DecodeCase{"=?utf-8??SGVsbG8=?=", "=?utf-8??SGVsbG8=?="}, // empty encoding
        DecodeCase{"=?utf-8?Q?a?"
                   "=xxxxxx",
                   "=?utf-8?Q?a?"
                   "=xxxxxx"}, // not ending in "?="
        DecodeCase{"=?utf-8?Q??"
                   "?=",
                   "=?utf-8?Q??"
                   "?="},                 // empty text
        DecodeCase{"=?utf-8?Q?a?=", "a"}, // 13 characters
        DecodeCase{"=?utf-8?B?"
                   "?=",
                   "=?utf-8?B?"
                   "?="},                                                 // 12: too short
        DecodeCase{"=?utf-8?B?SGVsbG8=?= =?utf-8?B?V29ybGQ=?=", "Hello"}, // first word only
        DecodeCase{"=?utf-8?Q?=FF=FEx?=", "\xEF\xBF\xBD\xEF\xBF\xBDx"},   // not UTF-8
        DecodeCase{"plain subject", "plain subject"}, DecodeCase{"", ""}));

// Underscores become spaces and =XX pairs become bytes; "=4", a trailing "=" and "=g1" stay as
// typed. With a vertical tab in the text, the whole input comes back unchanged, including the
// underscore.
TEST(DecodeQuotedTest, UnderscoresHexPairsAndBlanks) {
    TUTF8Decoder D;
    const std::pair<std::string, std::string> Cases[] = {
        {"a_b=41", "a bA"},         {"=4", "=4"}, {"x=", "x="},   {"=41=42", "AB"},
        {"a_b c=41", "a b c=41"}, // a blank ends the walk before any hex pair is decoded
        {"a\x0B_=41", "a\x0B_=41"}, {"", ""},     {"=g1", "=g1"},
    };
    for (const auto& [In, Out] : Cases)
        EXPECT_EQ(D.DecodeQuoted(In), Out) << In;
}

// DecodeBase64 is static; four characters give three bytes, and one or two "=" at the end cut the
// result to two or one byte ("TWE=" to "Ma", "TQ==" to "M").
TEST(DecodeBase64Test, BrokenDataRaises) {
    TUTF8Decoder D;
    EXPECT_THROW(D.DecodeSubject("=?utf-8?B?SGV*bG8=?="), EConvertError);
    EXPECT_EQ(TUTF8Decoder::DecodeBase64("TWFu"), "Man");
    EXPECT_EQ(TUTF8Decoder::DecodeBase64("TWE="), "Ma");
    EXPECT_EQ(TUTF8Decoder::DecodeBase64("TQ=="), "M");
}
