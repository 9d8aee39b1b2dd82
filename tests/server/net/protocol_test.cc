// The text protocol without sockets: field splitting, request recognition, reply framing, and
// the request context operations that handlers use.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/errors.h"
#include "platform/strutil.h"
#include "server/net/awkparser.h"
#include "server/net/fifo.h"
#include "server/net/requestframe.h"
#include "server/net/rxtx.h"

namespace kelvane {
namespace {

using Lines = std::vector<std::string>;

// A line has one field more than it has separators. Fields are numbered from 1, Field(0) is the
// whole text, and an index outside the fields, negative or too large, gives an empty string
// instead of an error.
TEST(AwkParserTest, SplitsAtEverySeparatorKeepingEmptyFields) {
  struct Case {
    std::string text;
    Lines fields;
  };
  const Case cases[] = {
      {"A\xA6\xA6"
       "B",
       {"A", "", "B"}},
      {"\xA6"
       "A",
       {"", "A"}},
      {"A\xA6", {"A", ""}},
      {"", {""}},
      {"\xA6\xA6", {"", "", ""}},
      {" x \xA6 y", {" x ", " y"}},  // nothing is trimmed
      {"TABLE\xA6"
       "100\xA6GET",
       {"TABLE", "100", "GET"}},
  };
  for (const Case& c : cases) {
    TAwkParser p('\xA6', c.text);
    ASSERT_EQ(p.Count(), static_cast<int>(c.fields.size())) << c.text;
    EXPECT_EQ(p.Field(0), c.text);
    for (int i = 0; i < p.Count(); ++i) EXPECT_EQ(p.Field(i + 1), c.fields[i]) << c.text;
    EXPECT_EQ(p.Field(p.Count() + 1), "");
    EXPECT_EQ(p.Field(-1), "");
  }
  // A parser that has split nothing has no fields, unlike one that was given empty text, which has
  // one empty field.
  EXPECT_EQ(TAwkParser('\xA6').Count(), 0);
}

TEST(AwkParserTest, ALineOfTooManyFieldsRaisesAndLeavesOneEmptyField) {
  TAwkParser p('\xA6');
  // 4095 separators make 4096 fields, the most a line may have. The next split has 4096
  // separators, so 4097 fields, and raises.
  p.Split(std::string(kMaxLineFields - 1, '\xA6'));
  EXPECT_EQ(p.Count(), static_cast<int32_t>(kMaxLineFields));
  try {
    p.Split("x" + std::string(kMaxLineFields, '\xA6'));
    ADD_FAILURE() << "no error";
  } catch (const EKVSServer& e) {
    EXPECT_STREQ(e.what(), "Line has more than 4096 fields");
  }
  // The 4096 fields of the earlier split are gone as well, so a caller that catches the error
  // can't read stale ones.
  EXPECT_EQ(p.Count(), 1);
  EXPECT_EQ(p.Field(1), "");
  // The same bound for the lines the services split themselves.
  EXPECT_EQ(SplitLine(std::string(kMaxLineFields - 1, '\xA6')).size(), kMaxLineFields);
  EXPECT_THROW(SplitLine(std::string(kMaxLineFields, '\xA6')), EKVSServer);
}

TEST(FifoTest, ReadsWritesAndFindsBytes) {
  TFifo f;
  EXPECT_EQ(f.IndexOf('\n'), 0);  // empty
  f.Write("ABC");
  EXPECT_EQ(f.IndexOf('\n'), -1);
  f.Clear();
  f.Write("AB\r\nCD");
  // IndexOf counts up to and including the byte found: the line feed sits at offset 3 and the
  // result is 4. That number goes straight into ReadString to take the line with its ending. Zero
  // means an empty buffer, -1 that the byte is not there.
  EXPECT_EQ(f.IndexOf('\n'), 4);
  EXPECT_EQ(f.ReadString(4), "AB\r\n");
  EXPECT_EQ(f.Count(), 2);
  // Asking for more than the buffer holds gives what there is, and peeking leaves the count as it
  // was.
  EXPECT_EQ(f.PeekString(10), "CD");
  EXPECT_EQ(f.Count(), 2);
  char out[8];
  EXPECT_EQ(f.Read(out, 2), 2);
  EXPECT_EQ(f.Count(), 0);
  EXPECT_EQ(f.IndexOf('\n'), 0);
  EXPECT_EQ(f.Read(out, 2), 0);

  // Reserve hands out room at the write position that then counts as written.
  char* room = f.Reserve(3);
  room[0] = 'x', room[1] = 'y', room[2] = '\n';
  EXPECT_EQ(f.Count(), 3);
  EXPECT_EQ(f.IndexOf('\n'), 3);
}

TEST(FifoTest, KeepsContentAcrossCompaction) {
  TFifo f;
  std::string all;
  // Makes 3490 bytes (10 lines of 7, 90 of 8 and 300 of 9). The last one ends in a line feed too,
  // so the loop below finds an ending until the buffer is empty.
  for (int i = 0; i < 400; ++i) all += "line " + std::to_string(i) + "\n";
  f.Write(all);
  std::string back;
  while (f.Count() > 0) back += f.ReadString(f.IndexOf('\n'));  // moves the rest to the front
  EXPECT_EQ(back, all);
}

// The request limit, 1,048,576 bytes. The block header with 1048577 further down is one byte over
// it.
constexpr int64_t kMax = 1 << 20;

struct Taken {
  TakeResult result;
  Lines lines;
  int64_t left;  // bytes still in the buffer
};

// Makes one framing attempt on a new buffer. The stale line shows that a complete request replaces
// the caller's lines: a block of 0 bytes must come back with none. For other results the lines are
// left out of the comparison.
Taken Take(const std::string& bytes) {
  TFifo f;
  f.Write(bytes);
  Lines lines{"stale"};
  const TakeResult r = TryTakeRequest(f, lines, kMax);
  return {r, r == TakeResult::kComplete ? lines : Lines{}, f.Count()};
}

TEST(TryTakeRequestTest, RecognisesCompleteRequests) {
  struct Case {
    std::string bytes;
    TakeResult result;
    Lines lines;
    int64_t left;
  };
  // A block header such as B, 5, C takes 7 bytes with its separators and CR LF. With 4 of its 5
  // body bytes present the result is kNotYet and all 11 bytes stay. The 7-byte body ends after the
  // CR LF behind C, so the D is left over; inside a block a lone CR or a lone LF also ends a line,
  // without eating a byte.
  const Case cases[] = {
      {"NOW\r\n", TakeResult::kComplete, {"NOW"}, 0},
      {"\r\n\n   \r\nNOW\r\n", TakeResult::kComplete, {"NOW"}, 0},  // blank lines skipped
      {"NOW\n", TakeResult::kComplete, {"NO"}, 0},                  // lone LF eats a byte
      {"  NOW  \r\n", TakeResult::kComplete, {"  NOW  "}, 0},
      {"NOW\r\nVERS\r\n", TakeResult::kComplete, {"NOW"}, 6},  // the rest stays
      {"NOW", TakeResult::kNotYet, {}, 3},
      {"", TakeResult::kNotYet, {}, 0},
      {"\r\n  \r\n", TakeResult::kNotYet, {}, 0},  // blank lines consumed, nothing else
      {"B\xA6"
       "0\xA6"
       "C\r\n",
       TakeResult::kComplete,
       {},
       0},
      {"B\xA6"
       "5\xA6"
       "C\r\nA\r\nB",
       TakeResult::kNotYet,
       {},
       11},
      {"B\xA6"
       "5\xA6"
       "C\r\nA\r\nBC",
       TakeResult::kComplete,
       {"A", "BC"},
       0},
      {"B\xA6"
       "7\xA6"
       "C\r\nA\rB\nC\r\nD",
       TakeResult::kComplete,
       {"A", "B", "C"},
       1},
      {"B\xA6"
       "8\xA6"
       "C\r\nA\r\n\r\nB\r\n",
       TakeResult::kComplete,
       {"A", "", "B"},
       0},
      {"B\xA6"
       "3\xA6"
       "C\r\nA\r\n",
       TakeResult::kComplete,
       {"A"},
       0},
  };
  for (const Case& c : cases) {
    const Taken t = Take(c.bytes);
    EXPECT_EQ(t.result, c.result) << c.bytes;
    EXPECT_EQ(t.lines, c.lines) << c.bytes;
    EXPECT_EQ(t.left, c.left) << c.bytes;
  }
}

// The first piece ends between the CR and LF of one line break. The body is split only once all 5
// bytes are there, so the pair counts as a single break and no empty line appears between AB and
// C.
TEST(TryTakeRequestTest, PartialBlockCompletesWhenTheRestArrives) {
  TFifo f;
  Lines lines;
  f.Write(
      "B\xA6"
      "5\xA6"
      "C\r\nAB\r");
  EXPECT_EQ(TryTakeRequest(f, lines, kMax), TakeResult::kNotYet);
  EXPECT_EQ(f.Count(), 10);  // nothing consumed
  f.Write("\nC");
  ASSERT_EQ(TryTakeRequest(f, lines, kMax), TakeResult::kComplete);
  EXPECT_EQ(lines, (Lines{"AB", "C"}));
}

TEST(TryTakeRequestTest, RefusesHostileBlockHeadersAndEndlessLines) {
  const std::string headers[] = {
      "B\xA6"
      "abc\xA6"
      "C\r\n",
      "B\xA6-1\xA6"
      "C\r\n",
      "B\xA6\xA6"
      "C\r\n",
      "B\xA6 5\xA6"
      "C\r\n",
      "B\xA6+5\xA6"
      "C\r\n",
      "B\xA6"
      "1048577\xA6"
      "C\r\n",
      "B\xA6"
      "99999999999999999999999\xA6"
      "C\r\n",
  };
  // The size must be plain digits within the limit: letters, a sign, a space or an empty field are
  // refused, and so is a number too large for 64 bits, which must not wrap round to a small one.
  // The refusal comes from the header alone, as no body follows it.
  for (const std::string& h : headers) {
    TFifo f;
    f.Write(h);
    Lines lines;
    std::string problem;
    EXPECT_EQ(TryTakeRequest(f, lines, kMax, &problem), TakeResult::kBad) << h;
    EXPECT_NE(problem.find("Bad block header"), std::string::npos);
  }
  TFifo f;
  // One byte past the limit with no line end: the answer is kBad rather than kNotYet, or the
  // buffer would go on growing.
  f.Write(std::string(kMax + 1, 'x'));
  Lines lines;
  EXPECT_EQ(TryTakeRequest(f, lines, kMax), TakeResult::kBad);
}

TEST(TryTakeRequestTest, BlocksOfManyEmptyLinesAreRefused) {
  auto block = [](const std::string& body) {
    return "B\xA6" + std::to_string(body.size()) + "\xA6" + "C\r\n" + body;
  };
  std::string lines_of_ten;
  // 1,000,000 bytes in all, just under kMax, so the size limit does not decide this case.
  for (int i = 0; i < 100000; ++i) lines_of_ten += "abcdefgh\r\n";
  struct Case {
    std::string body;
    // Whether the block is accepted. The body of kMax carriage returns is exactly as large as
    // allowed, so only its line breaks can refuse it. The mixed body puts the LFs before the CRs,
    // so it contains no CR LF pair.
    bool taken;
  } cases[] = {
      {std::string(kFreeBlockLines, '\n'), true},  // few enough, however short
      {std::string(kFreeBlockLines + 1, '\n'), false},
      {std::string(kMax, '\r'), false},
      {std::string(400000, '\n') + std::string(400000, '\r'), false},
      {lines_of_ten, true},
  };
  for (const Case& c : cases) {
    TFifo f;
    f.Write(block(c.body));
    Lines lines;
    std::string problem;
    const TakeResult r = TryTakeRequest(f, lines, kMax, &problem);
    EXPECT_EQ(r, c.taken ? TakeResult::kComplete : TakeResult::kBad) << c.body.size();
    if (!c.taken) {
      // The text tells this refusal apart from one for a bad header.
      EXPECT_NE(problem.find(" line breaks"), std::string::npos) << problem;
    }
  }
}

// A connection's bytes arrive in pieces and the framing runs after each; what it remembers of
// the buffer between runs must never change what it finds, and no byte is searched twice.
TEST(TryTakeRequestTest, RememberedScanFindsTheSameRequestsSearchingEachByteOnce) {
  const std::string block =
      "B\xA6"
      "9\xA6"
      "C\r\nA\r\nB\rC\nD";
  const std::string inputs[] = {
      "\r\n  \r\n\nNOW\r\nVERS\n  \r\n" + block +
          "TRSUM\xA6"
          "100\r\n",
      "\r\n\r\n" + block + block + "\r\n",
      std::string(300, ' ') + "\r\n" + std::string(500, 'x') +
          "\r\nB\xA6"
          "0\xA6"
          "C\r\n",
      "NOW\r\nB\xA6"
      "12x\xA6"
      "C\r\n",  // a bad header after a request
      "B\xA6"
      "5\xA6" +
          std::string(700, 'h') + "\r\nABCDE",  // a long header line
      std::string(1100, 'y'),                   // no line end past the limit
  };
  // Lower than the 1100 bytes of the last input, so that one runs past the limit.
  constexpr int64_t kLimit = 1000;
  for (const std::string& input : inputs) {
    // Pieces of 1 byte put a boundary inside every CR LF and every header; 4096 is longer than any
    // of the inputs, which then arrive whole.
    for (size_t piece : {1, 2, 3, 7, 64, 4096}) {
      SCOPED_TRACE(input.substr(0, 20) + " in pieces of " + std::to_string(piece));
      TFifo fresh, remembered;
      // Belongs to the remembered buffer and lives as long as it does: it describes that buffer's
      // content, so each attempt on it must be given the same scan.
      TFrameScan scan;
      std::vector<Lines> seen_fresh, seen_remembered;
      bool bad = false;
      for (size_t at = 0; at < input.size() && !bad; at += piece) {
        fresh.Write(input.substr(at, piece));
        remembered.Write(input.substr(at, piece));
        // One piece can complete several requests, so both buffers are drained until an attempt is
        // not complete.
        for (;;) {
          Lines a, b;
          const TakeResult ra = TryTakeRequest(fresh, a, kLimit);
          const TakeResult rb = TryTakeRequest(remembered, b, kLimit, nullptr, &scan);
          ASSERT_EQ(ra, rb);
          ASSERT_EQ(fresh.Count(), remembered.Count());
          // The total examined may not exceed the bytes delivered so far. Searching from the front
          // again after each 1-byte piece would cost 125,250 looks for the 500 x's alone.
          ASSERT_LE(scan.examined, static_cast<int64_t>(std::min(input.size(), at + piece)));
          if (ra != TakeResult::kComplete) {
            // A bad request ends this input, as the outer loop then stops; kNotYet only waits for
            // the next piece.
            bad = ra == TakeResult::kBad;
            break;
          }
          seen_fresh.push_back(a);
          seen_remembered.push_back(b);
        }
      }
      EXPECT_EQ(seen_fresh, seen_remembered);
    }
  }
}

TEST(FrameReplyTest, OneLineBareSeveralInABlockNoneAsTheFailureLine) {
  EXPECT_EQ(FrameReply({"STAT\xA6OK\xA6"
                        "3"}),
            "STAT\xA6OK\xA6"
            "3\r\n");
  // The size counts the body with the CR LF of every line, the last included: 6 bytes for DATA and
  // 7 for the line with the separator make 13.
  EXPECT_EQ(FrameReply({"DATA",
                        "\xA6"
                        "DATA"}),
            "B\xA6"
            "13\xA6"
            "C\r\nDATA\r\n\xA6"
            "DATA\r\n");
  // An empty line still costs its CR LF: 3 + 2 + 11 = 16.
  EXPECT_EQ(FrameReply({"A", "",
                        "STAT\xA6OK\xA6"
                        "0"}),
            "B\xA6"
            "16\xA6"
            "C\r\nA\r\n\r\nSTAT\xA6OK\xA6"
            "0\r\n");
  EXPECT_EQ(FrameReply({}), "STAT\xA6Server could not process your response\r\n");
}

// The request context as a handler sees it.
TEST(RequestContextTest, FieldsAndParams) {
  TRxTx c("RxTx test", false);
  c.SetRequestLines({"GLOBAL"});
  // Splits the first request line into the fields that GetParam and ParamCount use, so it has to
  // follow every SetRequestLines.
  c.BeginRequest();
  EXPECT_EQ(c.ParamCount(), 1);
  EXPECT_EQ(c.GetParam(1), "GLOBAL");
  try {
    c.GetParam(2);
    ADD_FAILURE() << "GetParam beyond the fields must raise";
  } catch (const EKVSServer& e) {
    EXPECT_STREQ(e.what(), "Command Incomplete : GLOBAL");
  }
  // When fields are missing, RequireParams itself adds the reply line, made of the given prefix
  // and the command, and the handler has only to return. When there are enough it adds nothing,
  // hence the single reply line below.
  EXPECT_FALSE(c.RequireParams(2,
                               "STAT\xA6"
                               "fMain.Net_Global - "));
  EXPECT_TRUE(c.RequireParams(1, "unused"));
  EXPECT_EQ(c.ReplyLines(), Lines{"STAT\xA6"
                                  "fMain.Net_Global - Incomplete command : GLOBAL"});

  c.SetRequestLines({"  NOW  "});
  c.BeginRequest();  // also clears the reply lines
  EXPECT_TRUE(c.ReplyLines().empty());
  EXPECT_EQ(c.ParamCount(), 1);
  // Field 0 is the line as it was split, already trimmed; the framing itself keeps the outer
  // spaces.
  EXPECT_EQ(c.GetParam(0), "NOW");

  c.SetRequestLines({"NOW\xA6"});
  c.BeginRequest();
  EXPECT_EQ(c.ParamCount(), 2);
  EXPECT_EQ(c.GetParam(2), "");

  // A request without lines, as a block of 0 bytes gives, behaves like one empty line, so a
  // handler can still ask for field 1.
  c.SetRequestLines({});
  c.BeginRequest();
  EXPECT_EQ(c.ParamCount(), 1);
  EXPECT_EQ(c.GetParam(1), "");
  EXPECT_EQ(c.NextLine(), "");
  EXPECT_EQ(c.LineCursor(), 0);

  c.ParseLine(
      "A\xA6"
      "B\xA6"
      "C");
  EXPECT_EQ(c.ParamCount(), 3);
  EXPECT_EQ(c.GetParam(3), "C");
}

TEST(RequestContextTest, LinesValuesAndReplies) {
  TRxTx c("RxTx test", false);
  c.SetRequestLines({"X", "", "  ", "Y ", "Fields=A;B", "fields=C"});
  c.BeginRequest();
  EXPECT_EQ(c.CurrentLine(), "X");
  // Skips the empty and the blank line and trims the one it returns; the cursor is then the index
  // of that line, 3.
  EXPECT_EQ(c.NextLine(), "Y");
  EXPECT_EQ(c.LineCursor(), 3);
  EXPECT_EQ(c.NextLine(), "Fields=A;B");
  EXPECT_EQ(c.NextLine(), "fields=C");
  // Blank lines are skipped, so an empty result can only mean the end, and a handler may loop
  // until it gets one.
  EXPECT_EQ(c.NextLine(), "");
  EXPECT_EQ(c.LineCursor(), 6);
  EXPECT_EQ(c.NextLine(), "");
  EXPECT_EQ(c.LineCursor(), 6);
  // The name matches in any case and the first matching line wins, so the later fields=C is not
  // seen. The lookup works although the cursor is already at the end.
  EXPECT_EQ(c.RequestValue("FIELDS"), "A;B");
  EXPECT_EQ(c.RequestValue("missing"), "");

  c.ReplyUnknown("FOO");
  c.ReplyOK();
  c.ReplyOK();
  ASSERT_EQ(c.ReplyLines().size(), 3u);
  EXPECT_EQ(c.ReplyLines()[0], "STAT\xA6Unknown Command - \"FOO\"");
  // The figure after OK is not fixed, so only the text before it is compared.
  EXPECT_EQ(c.ReplyLines()[1].rfind("STAT\xA6OK\xA6", 0), 0u);
  EXPECT_EQ(c.ReplyLines()[1], c.ReplyLines()[2]);  // a second ReplyOK repeats the figure
}

TEST(RequestContextTest, NextLineStopsAtTheEnd) {
  TRxTx c("RxTx test", false);
  c.SetRequestLines({"X", "", "  ", "Y"});
  c.BeginRequest();
  EXPECT_EQ(c.NextLine(), "Y");
  EXPECT_EQ(c.LineCursor(), 3);
  EXPECT_EQ(c.NextLine(), "");
  // At the end the cursor equals the number of lines, one past the last index.
  EXPECT_EQ(c.LineCursor(), 4);
}

}  // namespace
}  // namespace kelvane
