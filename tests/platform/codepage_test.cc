#include "platform/codepage.h"

#include <gtest/gtest.h>

#include <set>

namespace kelvane {
namespace {

TEST(CodePage, Cp850Letters) {
  ASSERT_TRUE(CodePage::Init(850));
  EXPECT_EQ(CodePage::AnsiToOem("Caf\xE9 \xC4\xD6\xDC \xA3"), "Caf\x82 \x8E\x99\x9A \x9C");
  EXPECT_EQ(CodePage::OemToAnsi("Caf\x82 \x8E\x99\x9A \x9C"), "Caf\xE9 \xC4\xD6\xDC \xA3");
  EXPECT_EQ(CodePage::AnsiToOemChar('\xA6'), '\xDD');  // the field separator has a place in 850
}

// Every Windows-1252 byte converted to 850 and back. The bytes that cannot survive are those
// with no character in 850: the undefined 1252 positions (0x81, 0x8D, 0x8F, 0x90, 0x9D) and the
// typographic characters of 0x80-0x9F (euro sign, quotes, dashes, dagger, per mille, ...), which
// become their closest plain character or "?". Everything else survives unchanged.
TEST(CodePage, RoundTripOfAll256Bytes) {
  ASSERT_TRUE(CodePage::Init(850));
  std::set<int> lost;
  for (int b = 0; b < 256; ++b) {
    char c = static_cast<char>(b);
    if (CodePage::OemToAnsiChar(CodePage::AnsiToOemChar(c)) != c) lost.insert(b);
  }
  for (int b : lost) EXPECT_TRUE(b >= 0x80 && b <= 0x9F) << "byte " << b << " is lost";
  for (int b : {0x80, 0x81, 0x85, 0x8D, 0x8F, 0x90, 0x93, 0x94, 0x96, 0x9D}) {
    EXPECT_TRUE(lost.count(b)) << b;
  }
  // The letters of 0x80-0x9F that 850 has not (Š, Œ, Ž, Ÿ and their small forms) are lost too,
  // but every byte from 0xA0 up has a place in 850.
  EXPECT_LE(lost.size(), 32u);
}

TEST(CodePage, OtherOemPage) {
  ASSERT_TRUE(CodePage::Init(437));
  EXPECT_EQ(CodePage::Oem(), 437);
  EXPECT_EQ(CodePage::AnsiToOemChar('\xE9'), '\x82');
  EXPECT_FALSE(CodePage::Init(99999));
  EXPECT_EQ(CodePage::Oem(), 437);
  ASSERT_TRUE(CodePage::Init(850));
}

TEST(CodePage, CharactersThePageCannotStore) {
  ASSERT_TRUE(CodePage::Init(850));
  EXPECT_EQ(CodePage::Unstorable("Caf\xE9\x80\x80 \x8A"), "\x80\x8A");  // each once
  const std::string lost = CodePage::UnstorableCharacters();
  EXPECT_NE(lost.find('\x80'), std::string::npos);
  EXPECT_EQ(lost.find('\xE9'), std::string::npos);
  // 858 is 850 with the euro sign.
  ASSERT_TRUE(CodePage::Init(858));
  EXPECT_EQ(CodePage::Unstorable("Caf\xE9\x80"), "");
  ASSERT_TRUE(CodePage::Init(850));
}

}  // namespace
}  // namespace kelvane

namespace kelvane {
namespace {

TEST(CodePage, Utf8ForPeople) {
  EXPECT_EQ(CodePage::Utf8ToAnsi("NOW\xC2\xA6"
                                 "caf\xC3\xA9 \xE2\x82\xAC"),
            "NOW\xA6"
            "caf\xE9 \x80");
  EXPECT_EQ(CodePage::AnsiToUtf8("TIME\xA6\xFF"), "TIME\xC2\xA6\xC3\xBF");
  EXPECT_EQ(CodePage::Utf8ToAnsi("\xE4\xB8\xAD|\xFF"), "?|?");  // no 1252 byte; invalid UTF-8
}

}  // namespace
}  // namespace kelvane
