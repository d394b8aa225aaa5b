#include <gtest/gtest.h>

#include "updater/uRtfText.h"

namespace {

// Name becomes the generated test name, so each row's Name must be unique and hold only letters,
// digits or underscores, as gtest requires.
struct RtfCase {
    const char* Name;
    std::string Rtf;
    std::string Text;
};

class RtfToTextTest : public testing::TestWithParam<RtfCase> {};

TEST_P(RtfToTextTest, GivesTheDisplayedText) {
    EXPECT_EQ(RtfToText(GetParam().Rtf), GetParam().Text);
}

const RtfCase Cases[] = {
    {"PlainWords", R"({\rtf1 Hello world})", "Hello world"},
    {"ParagraphsAndLines", R"({\rtf1 one\par two\line three\par})", "one\ntwo\nthree\n"},
    {"TabAndCell", R"({\rtf1 a\tab b\cell c\row})", "a\tb\tc\n"},
    {"WordDelimiterSpaceEaten", R"({\rtf1\b bold\b0  plain})", "bold plain"},
    {"NumericParameterEnds", R"({\rtf1\fs20Big \fs-4 x\fs-4y})", "Big xy"},
    {"SourceLineBreaksIgnored", "{\\rtf1 a\r\nb\nc}", "abc"},
    {"BackslashBeforeLineBreakIsParagraph", "{\\rtf1 a\\\nb}", "a\nb"},
    {"EscapedSpecials", R"({\rtf1 \{x\} a\\b})", "{x} a\\b"},
    {"HexEscapeLatin1", R"({\rtf1 caf\'e9})", "caf\xC3\xA9"},
    {"HexEscapeWindowsQuote", R"({\rtf1 \'93q\'94})", "\xE2\x80\x9Cq\xE2\x80\x9D"},
    {"UnicodeWithFallback", R"({\rtf1 \u8364?5})",
     "\xE2\x82\xAC"
     "5"},
    {"UnicodeNegative", R"({\rtf1 \u-3913?})", "\xEF\x82\xB7"},
    {"UnicodeFallbackHexCounted", R"({\rtf1 \u233\'e9x})", "\xC3\xA9x"},
    {"UnicodeTwoFallbackChars", R"({\rtf1\uc2 \u252uex})", "\xC3\xBCx"},
    {"UnicodeSurrogatePair", R"({\rtf1 \u-10179?\u-8704?})", "\xF0\x9F\x98\x80"},
    {"FontAndColourTablesSkipped",
     R"({\rtf1\ansi{\fonttbl{\f0\fswiss Arial;}{\f1 Courier;}}{\colortbl;\red0\green0\blue0;}\f0 Text})",
     "Text"},
    {"IgnorableDestinationSkipped", R"({\rtf1 a{\*\generator Msftedit;}b{\*\foo {nested} x}c})",
     "abc"},
    {"InfoAndStylesheetSkipped",
     R"({\rtf1{\info{\title T}{\author A}}{\stylesheet{\s0 Normal;}}body})", "body"},
    {"GroupsKeepText", R"({\rtf1 a{\b b{\i c}}d})", "abcd"},
    {"UcScopedToGroup", R"({\rtf1{\uc0 \u65}\u66?})", "AB"},
    {"PictureSkipped", R"({\rtf1 x{\pict\pngblip 89504e47}y})", "xy"},
    {"BinarySkipped", "{\\rtf1 x{\\bin3 }{}}y}", "xy"},
    {"FieldShowsResultOnly",
     R"({\rtf1 see {\field{\*\fldinst HYPERLINK "http://x"}{\fldrslt site}} now})", "see site now"},
    {"SymbolsAndDashes", R"({\rtf1 a\~b\-c\_d\emdash\bullet})",
     "a\xC2\xA0"
     "bc-d\xE2\x80\x94\xE2\x80\xA2"},
    {"UnbalancedCloseTolerated", R"({\rtf1 a}}b)", "ab"},
    {"NotRichTextPassesThrough", "line1\r\nline2\rline3", "line1\nline2\nline3"},
};

INSTANTIATE_TEST_SUITE_P(Table, RtfToTextTest, testing::ValuesIn(Cases),
                         [](const auto& Info) { return std::string(Info.param.Name); });

// Three \par marks give three lines, not four: the empty line after the final mark is dropped.
// Text with no \par still gives one line, and empty input gives none.
TEST(RtfToLines, SplitsParagraphsWithoutATrailingEmptyLine) {
    const auto Lines =
        RtfToLines(R"({\rtf1{\fonttbl{\f0 Arial;}}CorvessaPE;1.0;a.eee\par\par Notes\par})");
    EXPECT_EQ(Lines, (std::vector<std::string>{"CorvessaPE;1.0;a.eee", "", "Notes"}));
    EXPECT_EQ(RtfToLines(R"({\rtf1 last line without mark})"),
              std::vector<std::string>{"last line without mark"});
    EXPECT_TRUE(RtfToLines("").empty());
}

} // namespace
