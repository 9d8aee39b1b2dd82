/*
 * Checks the expression language behind index keys and filters by compiling short texts against an
 * in-memory record and comparing the printed value, the key bytes or the error message. The
 * fixture owns one record, and its helpers compile a new evaluator on that record for each call,
 * so a field set between two calls changes the next result. Tests that keep an evaluator rely on
 * it reading the record again at each evaluation. A key needs two steps in order: KeyFormat fixes
 * type and size from the current record, then EvaluateKey writes keys in that format. The later
 * tests compare two ways of building a key and check the limits on depth, text size and work.
 */
#include "dbf/expr.h"

#include <gtest/gtest.h>

#include <random>

#include "dbf/expr_node.h"
#include "dbf/expr_test_support.h"
#include "platform/codepage.h"

namespace kelvane {
namespace {

using testing::MemRecord;

// One table with every field the system's own keys and filters use.
MemRecord MakeTable() {
  // Field widths matter to the expected keys, because values are padded to them: CATEG of 1 and
  // NUMBR of 4 make a key of 5. DESCRIP and DESCRIPTIO are separate fields, which the
  // ten-character name rule has to tell apart. The first argument is the alias that names such as
  // PLU.CATEG refer to.
  return MemRecord(
      "PLU", {
                 {"CATEG", 'C', 1, 0},       {"NUMBR", 'C', 4, 0},     {"DESCRIP", 'C', 20, 0},
                 {"DESCRIPTIO", 'C', 10, 0}, {"PLU_NUM", 'C', 16, 0},  {"PSTATUS", 'C', 2, 0},
                 {"CAPTION", 'C', 20, 0},    {"STOKCODE", 'C', 16, 0}, {"UPDATEFLAG", 'C', 3, 0},
                 {"TR_DATE", 'D', 8, 0},     {"INVDATE", 'D', 8, 0},   {"OWING", 'N', 10, 2},
                 {"NUMBER", 'C', 8, 0},      {"ORDERNO", 'C', 8, 0},   {"CUSTOMER", 'C', 6, 0},
                 {"TR_TYPE", 'C', 4, 0},     {"STKCODE", 'C', 8, 0},   {"TRDATE", 'D', 8, 0},
                 {"ID", 'N', 4, 0},          {"COUNTDOWN", 'L', 1, 0}, {"QTY", 'N', 5, 2},
                 {"A", 'L', 1, 0},           {"B", 'L', 1, 0},         {"C", 'L', 1, 0},
                 {"NOTES", 'M', 10, 0},
             });
}

// Compiling and evaluating share one try block, so the message may come from either stage and the
// callers cannot tell which. An exception of another type is not caught here and fails the test.
std::string ErrorOf(const std::string& text, const ExprRecordSource* table,
                    ExprOptions options = {}) {
  try {
    ExprEvaluator e = ExprEvaluator::Compile(text, table, options);
    e.Evaluate();
  } catch (const ETableExpression& ex) {
    return ex.what();
  }
  return "(no error)";
}

// The value of an expression as a printable text: Text as is, numbers in %g, Booleans .T./.F.
std::string Show(const ExprValue& v) {
  // The result owns its characters, so Eval can return it after its evaluator is gone.
  switch (v.type) {
    case ExprType::kText:
    case ExprType::kMemo:
      return std::string(v.text);
    case ExprType::kBoolean:
      return v.boolean ? ".T." : ".F.";
    case ExprType::kEmpty:
      return "(empty)";
    // Dates land here with the numbers and print as their day number: 21 June 2016 is 2457561,
    // which is why TR_DATE + 1 shows 2457562. Ten significant digits hide the rounding noise in
    // the last bits of a double.
    default: {
      char buf[64];
      std::snprintf(buf, sizeof buf, "%.10g", v.number);
      return buf;
    }
  }
}

class ExprTest : public ::testing::Test {
 protected:
  // The values are picked for their edge cases: PLU_NUM has leading blanks for the trims, INVDATE
  // is the empty date, OWING is negative, and several codes are in lower case so that UPPER has
  // something to change. A field not set here, such as CAPTION or DESCRIPTIO, stays blank.
  ExprTest() : t_(MakeTable()) {
    t_.Set("CATEG", "5").Set("NUMBR", "12").Set("DESCRIP", "Flat white");
    t_.Set("PLU_NUM", "  abc123").Set("PSTATUS", "#").Set("STOKCODE", "st-01");
    t_.Set("TR_DATE", "20160621").Set("INVDATE", "        ").Set("OWING", "-12.50");
    t_.Set("NUMBER", "00042").Set("ORDERNO", "PO7").Set("CUSTOMER", "ACME").Set("TR_TYPE", "INV");
    t_.Set("STKCODE", "ab1").Set("TRDATE", "20231231").Set("ID", "12").Set("COUNTDOWN", "T");
    t_.Set("QTY", "5.00").Set("A", "T").Set("B", "F").Set("C", "F");
  }

  std::string Eval(const std::string& text, ExprOptions options = {}) {
    ExprEvaluator e = ExprEvaluator::Compile(text, &t_, options);
    return Show(e.Evaluate());
  }
  ExprType TypeOf(const std::string& text) {
    ExprEvaluator e = ExprEvaluator::Compile(text, &t_);
    return e.Evaluate().type;
  }
  // The format is taken from the same record that is then keyed, so the key fits it exactly. Tests
  // that need the format of one record and the key of another keep the evaluator and call both
  // steps themselves.
  std::string Key(const std::string& text, ExprKeyFormat* format = nullptr) {
    ExprEvaluator e = ExprEvaluator::Compile(text, &t_);
    ExprKeyFormat f = e.KeyFormat();
    if (format) *format = f;
    std::string out;
    e.EvaluateKey(f, out);
    return out;
  }

  MemRecord t_;
};

// The blanks that fill NUMBR stay inside the key, so it has the same width on every record: 1 + 4
// = 5, and "5" with "12" gives "512  ".
TEST_F(ExprTest, FieldKeyIsTheSumOfFieldLengths) {
  ExprKeyFormat f;
  EXPECT_EQ(Key("(categ+numbr)", &f), "512  ");
  EXPECT_EQ(f.type, 'C');
  EXPECT_EQ(f.size, 5);
  ExprEvaluator e = ExprEvaluator::Compile("(categ+numbr)", &t_);
  // The list holds names in upper case, in order of first use, each once and each followed by a
  // semicolon. PLU_NUM occurs twice in the second text but is listed once.
  EXPECT_EQ(e.FieldList(), "CATEG;NUMBR;");
  EXPECT_EQ(ExprEvaluator::Compile("Upper(plu_num)+pstatus+PLU_NUM", &t_).FieldList(),
            "PLU_NUM;PSTATUS;");
}

// Every key expression and FOR condition the system writes into its NTX files.
TEST_F(ExprTest, SystemKeysAndConditions) {
  struct Case {
    const char* text;
    // Null stands for a text that must fail to compile on this table. For Descend each byte is
    // taken from 256: a blank, 0x20, becomes 0xE0, so the blank UPDATEFLAG gives three of them. A
    // condition is keyed as the single character T or F.
    const char* key;
  } cases[] = {
      {"(categ+numbr)", "512  "},
      {"UPPER(DESCRIP)", "FLAT WHITE          "},
      {"Upper(caption)", "                    "},
      {"stokcode", "st-01           "},
      {"Descend(updateflag)", "\xE0\xE0\xE0"},
      {"Upper(plu_num)+pstatus", "  ABC123        # "},
      {"PadR(LTrim(Upper(plu_num)),16)", "ABC123          "},
      {"PadL(AllTrim(Upper(plu_num)),16)", "          ABC123"},
      {"PLU_NUM+DTOS(TR_DATE)", "  abc123        20160621"},
      {"(DTOS(invdate))", "        "},
      {"(customer+DTOS(invdate)+tr_type)", "ACME          INV "},
      {"Customer + upper(OrderNo)", "ACME  PO7     "},
      {"(menu_no+item_no)", nullptr},  // not a field of this table: see below
      {"UPPER(STKCODE) + DTOS(TRDATE)", "AB1     20231231"},
      {"DTOS(TRDATE) + UPPER(STKCODE) + UPPER(TR_TYPE)", "20231231AB1     INV "},
      {"OWING <> 0", "T"},
      {"val(number) <> 0 .and. !empty(OrderNo)", "T"},
      {"!\"PAY\" $ TR_TYPE", "T"},
      {"ID < 9990", "T"},
      {"(COUNTDOWN)", "T"},
      {"CATEG = \"5\" .and. NUMBR = \"12\"", "T"},
  };
  for (const Case& c : cases) {
    if (!c.key) {
      EXPECT_EQ(ErrorOf(c.text, &t_), "There is no function for menu_no");
      continue;
    }
    EXPECT_EQ(Key(c.text), c.key) << c.text;
  }
}

TEST_F(ExprTest, SystemFilters) {
  EXPECT_TRUE(ExprEvaluator::CompileFilter("ID < 9990", &t_).EvaluateFilter());
  t_.Set("ID", "9990");
  // This evaluator is compiled once and used on two values of ID, which shows that a filter
  // follows the record without being compiled again.
  ExprEvaluator id = ExprEvaluator::CompileFilter("ID < 9990", &t_);
  EXPECT_FALSE(id.EvaluateFilter());
  t_.Set("ID", "  99");  // numeric order: as text "  99" would sort before "9990"
  EXPECT_TRUE(id.EvaluateFilter());

  ExprEvaluator cd = ExprEvaluator::CompileFilter("(COUNTDOWN)", &t_);
  for (const char* flag : {"T", "t", "Y", "y", "J", "j"}) {
    t_.Set("COUNTDOWN", flag);
    EXPECT_TRUE(cd.EvaluateFilter()) << flag;
  }
  for (const char* flag : {"F", " ", "N", "1"}) {
    t_.Set("COUNTDOWN", flag);
    EXPECT_FALSE(cd.EvaluateFilter()) << flag;
  }
  // Leading blanks count in a text comparison, so "   7" has to stand right-aligned in the field
  // to match. The first check fails because NUMBR still holds "12".
  ExprEvaluator clerk = ExprEvaluator::CompileFilter("CATEG = \"5\" and NUMBR = \"   7\"", &t_);
  EXPECT_FALSE(clerk.EvaluateFilter());
  t_.Set("NUMBR", "   7");
  EXPECT_TRUE(clerk.EvaluateFilter());
  // The leading NOT covers the whole search: "PAY" is found in XPAY, and that true result is
  // turned to false.
  t_.Set("TR_TYPE", "XPAY");
  EXPECT_FALSE(ExprEvaluator::Compile("!\"PAY\" $ TR_TYPE", &t_).EvaluateFilter());

  // Nothing is evaluated here after compiling, so an error must come out of CompileFilter itself,
  // including the probe it makes on the current record.
  auto filter_error = [&](const char* text) -> std::string {
    try {
      ExprEvaluator::CompileFilter(text, &t_);
    } catch (const ETableExpression& e) {
      return e.what();
    }
    return "(no error)";
  };
  EXPECT_EQ(filter_error("UPPER(CATEG)"), "Filter expression must return boolean result");

  // A filter is probed once on the current record, often the blank one. When the probe fails,
  // the type comes from the expression's shape; when the shape cannot tell, the error stands.
  t_.Clear();
  // On the cleared record ID reads as 0, so the probe divides by zero. The comparison at the top
  // still shows that the result is Boolean, and the filter is accepted. With ID at 2 it then
  // computes 6 / 2 = 3, which is above 2.
  ExprEvaluator divides = ExprEvaluator::CompileFilter("6 / ID > 2", &t_);
  t_.Set("ID", "2");
  EXPECT_TRUE(divides.EvaluateFilter());
  t_.Clear();
  // The cases separate three outcomes of a failed probe. A shape known to be Boolean passes, and a
  // shape known to be a number or text gets the message about the result type. An IIF with a
  // number in one branch and a Boolean in the other decides nothing, so the division error is
  // kept. A missing operand remains an error even below a comparison.
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"6 / ID > 2 .AND. !EMPTY(CATEG)", "(no error)"},
      {"IIF(6 / ID > 2, A, .F.)", "(no error)"},
      {"(COUNTDOWN) .OR. 6 / ID = 1", "(no error)"},
      {"6 / ID", "Filter expression must return boolean result"},
      {"STR(6 / ID) + CATEG", "Filter expression must return boolean result"},
      {"IIF(6 / ID > 2, 1, A)", "Division by zero"},
      {"ID <", "Target value missing for < operation"},
      {"!", "Target value missing for .NOT. operation"},
  };
  for (const Case& c : cases) EXPECT_EQ(filter_error(c.text), c.error) << c.text;
}

// Trailing blanks are ignored when a text has other characters, so "ab  " equals "ab", yet two
// blanks are greater than the empty text. The order goes by letter first and by case second, lower
// before upper: "a" < "A", but also "a" < "B" and "b" > "A". The accented e, byte 0xE9, sorts
// before "f" although its byte is larger.
TEST_F(ExprTest, TextComparison) {
  struct Case {
    const char* text;
    const char* result;
  } cases[] = {
      {"\"ab  \" = \"ab\"", ".T."},   {"\"ab\" = \"abc\"", ".F."},    {"\"ab\" < \"abc\"", ".T."},
      {"\"ab\" == \"ab  \"", ".T."},  {"\"\" = \"\"", ".T."},         {"\"\" < \"a\"", ".T."},
      {"\"  \" = \"\"", ".F."},       {"\"  \" > \"\"", ".T."},       {"\"a\" < \"B\"", ".T."},
      {"\"a\" < \"A\"", ".T."},       {"\"a\" = \"A\"", ".F."},       {"\"b\" > \"A\"", ".T."},
      {"\"abc\" # \"abd\"", ".T."},   {"\"abc\" != \"abc\"", ".F."},  {"\"b\" >= \"b\"", ".T."},
      {"\"b\" =< \"a\"", ".F."},      {"\"\xe9\" < \"f\"", ".T."},    {"'x' = [x]", ".T."},
      {"\"PAY\" $ \"XPAYX\"", ".T."}, {"\"pay\" $ \"XPAYX\"", ".F."},
  };
  for (const Case& c : cases) EXPECT_EQ(Eval(c.text), c.result) << c.text;
  // With both options on, upper and lower case compare as equal, for literals and for field values
  // alike.
  EXPECT_EQ(Eval("\"a\" = \"A\"", ExprOptions{true, true}), ".T.");
  EXPECT_EQ(Eval("DESCRIP = \"FLAT WHITE\"", ExprOptions{true, true}), ".T.");

  // A filter written on the program side (Windows-1252) has its text literals converted to the
  // table's code page: u-umlaut is 0xFC there and 0x81 in the OEM page 850 of the field.
  ExprOptions oem;
  oem.literal_text = &CodePage::AnsiToOem;
  t_.Set("DESCRIP", "M\x81ller");
  EXPECT_EQ(Eval("DESCRIP = \"M\xFCller\" .AND. [\xFC] $ 'x\xFC' + DESCRIP", oem), ".T.");
  // With no converter the literal keeps its byte 0xFC and no longer equals the 0x81 in the field.
  EXPECT_EQ(Eval("DESCRIP = \"M\xFCller\""), ".F.");
}

// DESCRIP is 20 wide and padded with blanks, yet "*ITH" matches SMITH, so the fill does not count
// as part of the text. A question mark stands for one character: "S?I*" accepts SMITH, with M in
// the second place. Characters without a mark must all be present, which is why SM fails against
// "SMITH*".
TEST_F(ExprTest, WildcardPatterns) {
  struct Case {
    const char* name;
    const char* pattern;
    bool match;
  } cases[] = {
      {"SMITH", "SM*", true},   {"ASMITH", "SM*", true}, {"JONES", "SM*", false},
      {"SMITH", "*ITH", true},  {"SMITH", "*", true},    {"SMITH", "S?I*", true},
      {"SMITH", "X?I*", false}, {"SM", "SMITH*", false}, {"SMITH", "*MIT*", true},
  };
  for (const Case& c : cases) {
    t_.Set("DESCRIP", c.name);
    EXPECT_EQ(Eval(std::string("DESCRIP = \"") + c.pattern + "\""), c.match ? ".T." : ".F.")
        << c.name << " " << c.pattern;
    // No match makes the left side the smaller one.
    EXPECT_EQ(Eval(std::string("DESCRIP < \"") + c.pattern + "\""), c.match ? ".F." : ".T.");
  }
  t_.Set("DESCRIP", "SMITH");
  // With both options off the star is an ordinary character, and SMITH is simply a different text
  // from "SM*".
  EXPECT_EQ(Eval("DESCRIP = \"SM*\"", ExprOptions{false, false}), ".F.");
  EXPECT_EQ(Eval("DESCRIP = \"sm*\"", ExprOptions{true, true}), ".T.");
}

// NOT anywhere but at the start wraps the whole rest of its (sub)expression.
TEST_F(ExprTest, NotWrapsTheRest) {
  // The three low bits of the counter run through all eight combinations of A, B and C. The
  // grouping shows at bits = 4, where only C is true: "A .AND. !B .OR. C" gives false, because the
  // NOT has drawn the OR into the right side of the AND. The usual precedence would give true.
  for (int bits = 0; bits < 8; ++bits) {
    bool a = bits & 1, b = bits & 2, c = bits & 4;
    t_.Set("A", a ? "T" : "F").Set("B", b ? "T" : "F").Set("C", c ? "T" : "F");
    auto show = [](bool v) { return std::string(v ? ".T." : ".F."); };
    // A NOT at the start takes in a comparison but stops before .AND. and .OR., so this is (!a) ||
    // b, while "!(A) = B" further down negates the whole equality.
    EXPECT_EQ(Eval(".NOT. A .OR. B"), show(!a || b));
    EXPECT_EQ(Eval("A .AND. !B .OR. C"), show(a && (!b || c))) << bits;
    EXPECT_EQ(Eval("A .AND. .NOT. B .OR. C"), show(a && (!b || c))) << bits;
    EXPECT_EQ(Eval("A AND B OR C"), show((a && b) || c));
    EXPECT_EQ(Eval("not A and not B"), show(!a && !b));
    EXPECT_EQ(Eval("!!A"), show(a));
    EXPECT_EQ(Eval("!(A) = B"), show(!(a == b)));
  }
}

// The type of a sum or difference follows the right operand, whatever the value: TR_DATE + 1 is a
// number, 1 + TR_DATE is a date, and 1.5 + LEN("ab") is typed as an integer though it holds 3.5.
// Code that switches on the type must not assume a whole number there.
TEST_F(ExprTest, Arithmetic) {
  struct Case {
    // Subtracting texts moves the trailing blanks of the left one to the end: "ab  " - "cd" gives
    // "abcd  ", so the total length stays 6. Two dates subtract to the days between them, 2749
    // from 21 June 2016 to 31 December 2023.
    const char* text;
    const char* result;
    ExprType type;
  } cases[] = {
      {"1 + 2 * 3", "7", ExprType::kNumber},
      {"(1 + 2) * 3", "9", ExprType::kNumber},
      {"10 - 4 - 3", "3", ExprType::kNumber},
      {"2 ^ 3", "8", ExprType::kNumber},
      {"2 ** 3 * 2", "16", ExprType::kNumber},
      {"2 ^ 0.5", "2", ExprType::kNumber},  // repeated multiplication: none below 2
      {"2 ^ 3.9", "8", ExprType::kNumber},  // integer part of the exponent
      {"7 / 2", "3.5", ExprType::kNumber},
      {"-5 + +2", "-3", ExprType::kNumber},
      {"1. + .5", "1.5", ExprType::kNumber},
      {"QTY * 2", "10", ExprType::kNumber},
      {"OWING", "-12.5", ExprType::kNumber},
      {"TRDATE - TR_DATE", "2749", ExprType::kDate},  // the right operand's type
      {"TR_DATE + 1", "2457562", ExprType::kNumber},
      {"1 + TR_DATE", "2457562", ExprType::kDate},
      {"LEN(\"ab\") + 1.5", "3.5", ExprType::kNumber},
      {"1.5 + LEN(\"ab\")", "3.5", ExprType::kInteger},
      {"TR_DATE > {01/01/2016}", ".T.", ExprType::kBoolean},
      {"TR_DATE = {20160621}", ".T.", ExprType::kBoolean},
      {"PI > 3.14 .AND. PI < 3.15", ".T.", ExprType::kBoolean},
      {"5.AND.6", "", ExprType::kEmpty},  // placeholder, checked below
      {"\"ab  \" - \"cd\"", "abcd  ", ExprType::kText},
      {"\"ab\" + \"cd\"", "abcd", ExprType::kText},
      {"TRUE .OR. FALSE", ".T.", ExprType::kBoolean},
      {".t. = .F.", ".F.", ExprType::kBoolean},
      {"ID EQ 12 .AND. ID GE 12 .AND. ID LE 12 .AND. .NOT. ID GT 12 .AND. ID NE 13", ".T.",
       ExprType::kBoolean},
  };
  for (const Case& c : cases) {
    if (c.type == ExprType::kEmpty) continue;
    EXPECT_EQ(Eval(c.text), c.result) << c.text;
    EXPECT_EQ(TypeOf(c.text), c.type) << c.text;
  }
  // The text passes as syntax, and the refusal concerns the operands: .AND. does not take numbers.
  EXPECT_EQ(ErrorOf("5.AND.6", &t_), "A assigned value is required but invalid");
}

TEST_F(ExprTest, OperatorErrors) {
  // Two kinds of type error are kept apart. Sides of different types, as in CATEG = 5, are said
  // not to match, while two sides of one type that the operator cannot handle, as in A > B, give
  // an invalid value. In IIF(A, , 1) = 1 the field A is true, so the empty argument is chosen and
  // the comparison has no left side.
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"CATEG = 5", "The two sides of an operation do not match"},
      {"TR_DATE = \"20160621\"", "The two sides of an operation do not match"},
      {"A + B", "A number value is required but invalid"},
      {"A > B", "A assigned value is required but invalid"},
      {"\"a\" * \"b\"", "A assigned value is required but invalid"},
      {"\"a\" .AND. \"b\"", "A assigned value is required but invalid"},
      {"1 $ 2", "A assigned value is required but invalid"},
      {"!ID", "A assigned value is required but invalid"},
      {"NOTES = NOTES", "A assigned value is required but invalid"},
      {"ID +", "Target value missing for + operation"},
      {"ID $", "Target value missing for in string operation"},
      {"A .AND.", "Target value missing for .AND. operation"},
      {"!", "Target value missing for .NOT. operation"},
      {"IIF(A, , 1) = 1", "Target value missing for = operation"},
      {"1 / 0", "Division by zero"},
  };
  for (const Case& c : cases) EXPECT_EQ(ErrorOf(c.text, &t_), c.error) << c.text;
}

TEST_F(ExprTest, CompileErrors) {
  // A sign belongs to a numeric literal and is no operator of its own: -5 is accepted elsewhere,
  // but -ID is a syntax error. Messages about an unclosed literal name the opening mark, "[" or
  // "{", and not the one that is absent. Empty text and empty parentheses are refused with the
  // same message.
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"(ID = 1", "Missing closing parentheses"},
      {"UPPER(CATEG", "Missing closing parentheses"},
      {".X.", "Expecting \".T.\" or \".F.\""},
      {".T", "Missing closing period"},
      {"\"abc", "Missing closing \"\"\" on literal"},
      {"'abc", "Missing closing \"'\" on literal"},
      {"[abc", "Missing closing \"[\" on literal"},
      {"{2016", "Missing closing \"{\" on literal"},
      {"NOSUCH = 1", "There is no function for NOSUCH"},
      {"NOSUCH(1)", "There is no function for NOSUCH"},
      {"ID 1", "Syntax Error in expression \"ID 1\""},
      {"ID = = 1", "Syntax Error in expression \"ID = = 1\""},
      {"ID @ 1", "Syntax Error in expression \"ID @ 1\""},
      {"-ID", "Syntax Error in expression \"-ID\""},
      {"1.2.3", "Syntax Error in expression \"1.2.3\""},
      {"", "Expression cannot be evaluated"},
      {"  ( )", "Expression cannot be evaluated"},
      {"UPPER(CATEG, 1)", "Too many arguments for UPPER"},
  };
  for (const Case& c : cases) EXPECT_EQ(ErrorOf(c.text, &t_), c.error) << c.text;
}

TEST_F(ExprTest, NamesAndAliases) {
  EXPECT_EQ(Eval("PLU.CATEG"), "5");
  EXPECT_EQ(Eval("plu->categ + Plu.Numbr"), "512  ");
  // Ten blanks prove that DESCRIPTIO was picked: DESCRIP is 20 wide and holds "Flat white".
  EXPECT_EQ(Eval("DESCRIPTION"), std::string(10, ' '));  // the first 10 characters name it
  EXPECT_EQ(Eval("DESCRIPTIO_X = DESCRIPTIO"), ".T.");
  // The limit of ten characters counts the alias and the period as well. PLU.STOKCODE has 12 and
  // is not found, PLU.CATEG has 9 and is. Messages show the arrow as a period.
  EXPECT_EQ(ErrorOf("PLU->STOKCODE", &t_), "There is no function for PLU.STOKCODE");  // > 10
  EXPECT_EQ(ErrorOf("XYZ->CATEG", &t_), "There is no function for XYZ.CATEG");
  EXPECT_EQ(ErrorOf("CATEG", nullptr), "There is no function for CATEG");
  // With no table, texts without fields still work.
  EXPECT_EQ(Show(ExprEvaluator::Compile("UPPER(\"x\") + DTOS({21/06/2016})", nullptr).Evaluate()),
            "X20160621");
}

TEST_F(ExprTest, FieldDecoding) {
  // A numeric field that holds no readable number, or nothing, counts as 0 and raises no error,
  // unlike the unreadable date further down.
  t_.Set("OWING", "  abc").Set("QTY", "");
  EXPECT_EQ(Eval("OWING"), "0");
  EXPECT_EQ(Eval("QTY"), "0");
  t_.Set("TR_DATE", "00000000");
  EXPECT_EQ(Eval("EMPTY(TR_DATE)"), ".T.");
  // A date with eight digits but no such day still gets a value, so it differs from the empty
  // date, whose DTOS is eight blanks.
  t_.Set("TR_DATE", "20230231");  // impossible: 30 December 1899
  EXPECT_EQ(Eval("DTOS(TR_DATE)"), "18991230");
  // The slashed form is read as day, month, year, and the two-digit year 16 becomes 2016.
  t_.Set("TR_DATE", "21/06/16");
  EXPECT_EQ(Eval("DTOS(TR_DATE)"), "20160621");
  t_.Set("TR_DATE", "garbage!");
  EXPECT_EQ(ErrorOf("TR_DATE", &t_), "Invalid date in field PLU->TR_DATE (garbage!)");
  t_.SetMemo("NOTES", "memo text");
  EXPECT_EQ(Eval("NOTES"), "memo text");
  EXPECT_EQ(TypeOf("NOTES"), ExprType::kMemo);
  EXPECT_EQ(Eval("UPPER(NOTES)"), "MEMO TEXT");
}

// Widths are treated differently by function: LEFT fills a short text up to the count asked for,
// RIGHT does not, and the pads leave a text that is already too long uncut. PADC puts the odd fill
// character on the right, so "ab" in 5 gives "-ab--". STR shows a number too wide for its field as
// asterisks. In STRTRAN the fourth argument is the first occurrence to replace and the fifth how
// many.
TEST_F(ExprTest, Functions) {
  // MOD drops fractions first, so 7.9 and 3 give 1, and its result takes the sign of the divisor:
  // -7 and 3 give 2, 7 and -3 give -2. DOW counts from Sunday as 1, with 0 for the empty date.
  // DESCEND turns the order of dates round but leaves the empty date at 0. AT, FIELDNO and SUBSTR
  // count positions from 1, and the first two return 0 for nothing found.
  struct Case {
    const char* text;
    const char* result;
  } cases[] = {
      {"UPPER(\"a\xe9\xff\")", "A\xc9\x9f"},
      {"LOWER(\"AB\xc9\")", "ab\xe9"},
      {"TRIM(\"  a  \") + \"|\"", "  a|"},
      {"RTRIM(\"a  \") + \"|\"", "a|"},
      {"LTRIM(\"  a  \") + \"|\"", "a  |"},
      {"ALLTRIM(\"  a  \") + \"|\"", "a|"},
      {"PADL(\"ab\", 5)", "   ab"},
      {"PADR(\"ab\", 5, \"*\")", "ab***"},
      {"PADC(\"ab\", 5, \"-\")", "-ab--"},
      {"PADR(\"abcdef\", 3)", "abcdef"},
      {"PADL(12.5, 6)", "  12.5"},
      {"PADL(A, 3)", "  T"},
      {"SUBSTR(\"abcdef\", 2, 3)", "bcd"},
      {"SUBSTR(\"abcdef\", 4)", "def"},
      {"SUBSTR(\"abcdef\", 0) + \"|\"", "|"},
      {"SUBSTR(\"abcdef\", 9) + \"|\"", "|"},
      {"LEFT(\"abc\", 2)", "ab"},
      {"LEFT(\"abc\", 5) + \"|\"", "abc  |"},
      {"LEFT(\"abc\", 0.01) + \"|\"", "|"},
      {"RIGHT(\"abc\", 2)", "bc"},
      {"RIGHT(\"abc\", 9)", "abc"},
      {"SPACE(3) + \"|\"", "   |"},
      {"LEN(\"abc\")", "3"},
      {"AT(\"b\", \"abcb\")", "2"},
      {"AT(\"b\", \"abcb\", 2)", "4"},
      {"AT(\"x\", \"abcb\")", "0"},
      {"ATC(\"B\", \"abcb\")", "2"},
      {"STRTRAN(\"a-b-c\", \"-\")", "abc"},
      {"STRTRAN(\"a-b-c\", \"-\", \"+\")", "a+b+c"},
      {"STRTRAN(\"a-b-c-d\", \"-\", \"+\", 2, 1)", "a-b+c-d"},
      {"STR(5)", "         5"},
      {"STR(3.14159, 6, 2)", "  3.14"},
      {"STR(2.5, 3)", "  3"},
      {"STR(123456, 3)", "***"},
      {"STRZERO(42, 5)", "00042"},
      // Rounded on the value's decimal digits, half away from zero, not on the binary double.
      {"STR(1.005, 5, 2)", " 1.01"},
      {"STR(2.675, 6, 2)", "  2.68"},
      {"STR(-1.005, 5, 2)", "-1.01"},
      {"STR(0.1 + 0.2, 5, 2)", " 0.30"},
      {"STR(-0.004, 5, 2)", " 0.00"},
      {"STRZERO(1.005, 5, 2)", "01.01"},
      {"VAL(\"12abc\")", "0"},
      {"VAL(\" 12.5 \")", "12.5"},
      {"VAL(\"\")", "0"},
      {"ASC(\"A\")", "65"},
      {"ASC(\"\")", "0"},
      {"CHR(65)", "A"},
      {"PROPER(\"o'neil mc-DONALD\")", "O'neil Mc-Donald"},
      {"SOUNDEX(\"Robert\")", "R163"},
      {"SOUNDEX(\"Lee\")", "L000"},
      {"SOUNDEX(\"Pfister\")", "P236"},
      {"SOUNDEX(\"Tymczak\")", "T522"},
      {"SOUNDEX(\"Ashcraft\")", "A261"},
      {"SOUNDEX(\" 12-34 \")", "0000"},
      {"DTOS(CTOD(\"21/06/2016\"))", "20160621"},
      {"DTOS(CTOD(\"20160621\"))", "20160621"},
      {"DTOS(CTOD(\"\")) + \"|\"", "        |"},
      {"INVDATE = CTOD(\"\") .AND. CTOD(\"\") < TR_DATE", ".T."},  // CTOD("") is the empty date
      {"DTOS(CTOD(\"31/02/2016\")) + \"|\"", "        |"},
      {"DTOC(TR_DATE)", "21/06/2016"},
      {"DTOC(TR_DATE, 1)", "20160621"},
      {"DTOC(INVDATE) + \"|\"", "          |"},
      {"DTOS(TR_DATE)", "20160621"},
      {"DTOS(INVDATE) + \"|\"", "        |"},
      {"DOW(TR_DATE)", "3"},  // a Tuesday
      {"DOW(INVDATE)", "0"},
      {"EMPTY(\"   \")", ".T."},
      {"EMPTY(CATEG)", ".F."},
      {"EMPTY(0) .AND. EMPTY(INVDATE) .AND. EMPTY(.F.)", ".T."},
      {"DESCEND(\"A\")", "\xBF"},
      {"DESCEND(5)", "-5"},
      {"DESCEND(TR_DATE)", "2774247"},
      {"DESCEND(INVDATE)", "0"},
      {"DESCEND(.T.)", ".F."},
      {"IIF(A, \"yes\", \"no\")", "yes"},
      {"IIF(B, \"yes\", 3)", "3"},
      {"BETWEEN(5, 1, 10)", ".T."},
      {"BETWEEN(\"b\", \"a\", \"c\")", ".T."},
      {"BETWEEN(11, 1, 10)", ".F."},
      {"INLIST(\"b  \", \"a\", \"b\")", ".T."},
      {"INLIST(3, 1, 2)", ".F."},
      {"INLIST(3)", ".F."},
      {"MAX(1, 7, 3)", "7"},
      {"MIN(\"b\", \"a\")", "a"},
      {"MAX(TR_DATE, TRDATE) = TRDATE", ".T."},
      {"MOD(7.9, 3)", "1"},
      {"MOD(-7, 3)", "2"},
      {"MOD(7, -3)", "-2"},
      {"MOD(-7, -3)", "-1"},
      {"MOD(-6, 3)", "0"},
      {"INT(-2.7)", "-2"},
      {"FLOOR(-2.5)", "-3"},
      {"CEILING(2.1)", "3"},
      {"ABS(-4)", "4"},
      {"ROUND(2.345, 2)", "2.35"},
      {"ROUND(-2.5)", "-3"},
      {"ROUND(1234, -2)", "1200"},
      {"LOG10(1000)", "3"},
      {"LOG(1)", "0"},
      {"SIN(0) + COS(0) + TAN(0) + ATAN(0)", "1"},
      {"ASIN(1) * 2 = PI()", ".T."},
      {"ACOS(1)", "0"},
      {"ATN2(1, 1) * 4 = PI", ".T."},
      {"RTOD(DTOR(90))", "90"},
      {"FV(0, 10, 100)", "1000"},
      {"PV(0, 10, 100)", "1000"},
      {"ROUND(FV(0.1, 2, 100), 2)", "210"},
      {"RECNO()", "7"},
      {"DELETED()", ".T."},
      {"BOF() .OR. EOF()", ".F."},
      {"TYPE(\"tr_date\") + TYPE(\"nosuch\")", "DU"},
      {"FIELDNO(\"numbr\")", "2"},
      {"FIELDNO(\"nosuch\")", "0"},
      {"LEN(DTOC(DATE()))", "10"},
  };
  // RECNO() and DELETED() in the table above read these two members of the record, so they must be
  // set before the loop.
  t_.recno = 7;
  t_.deleted = true;
  for (const Case& c : cases) EXPECT_EQ(Eval(c.text), c.result) << c.text;
  EXPECT_EQ(TypeOf("LEN(\"a\")"), ExprType::kInteger);
  EXPECT_EQ(TypeOf("RECNO()"), ExprType::kInteger);
  EXPECT_EQ(TypeOf("DESCEND(TR_DATE)"), ExprType::kDate);
  // IIF takes the type of the branch it chooses, here the date, because A is true. The same text
  // can therefore yield another type on another record.
  EXPECT_EQ(TypeOf("IIF(A, TR_DATE, 1)"), ExprType::kDate);
}

// A missing argument is reported just like one of the wrong type, as DTOS() shows. The name in a
// message is not always the one in the text: the pad functions say "Pad" for their first argument
// but their own name for the second, and LOG reports itself as LOG10. CHR takes 0 to 255, so -1
// and 256 are both refused.
TEST_F(ExprTest, FunctionArgumentErrors) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"UPPER(1)", "Text needed for Argument 1 of UPPER"},
      {"LOWER(A)", "Text needed for Argument 1 of LOWER"},
      {"TRIM(1)", "Text needed for Argument 1 of TRIM"},
      {"RTRIM(1)", "Text needed for Argument 1 of RTRIM"},
      {"LTRIM(1)", "Text needed for Argument 1 of LTRIM"},
      {"ALLTRIM(TR_DATE)", "Text needed for Argument 1 of ALLTRIM"},
      {"PADL(, 5)", "Value needed for Argument 1 of Pad"},
      {"PADR(\"a\", \"5\")", "Number needed for Argument 2 of PADR"},
      {"PADC(\"a\", 5, \"ab\")", "A Char value is required but invalid"},
      {"PADR(\"a\", 5, 1)", "A Char value is required but invalid"},
      {"SUBSTR(1, 1)", "Text needed for Argument 1 of SUBSTR"},
      {"SUBSTR(\"a\")", "Number needed for Argument 2 of SUBSTR"},
      {"LEFT(\"a\", \"1\")", "Number needed for Argument 2 of LEFT"},
      {"RIGHT(1, 1)", "Text needed for Argument 1 of RIGHT"},
      {"SPACE(\"3\")", "Number needed for Argument 1 of SPACE"},
      {"LEN(3)", "Text needed for Argument 1 of LEN"},
      {"AT(\"a\", 3)", "Text needed for Argument 2 of AT"},
      {"ATC(1, \"a\")", "Text needed for Argument 1 of ATC"},
      {"STRTRAN(\"a\", 1)", "Text needed for Argument 2 of STRTRAN"},
      {"STR(\"1\")", "Number needed for Argument 1 of STR"},
      {"STRZERO(1, \"5\")", "Number needed for Argument 2 of STRZERO"},
      {"VAL(12)", "Text needed for Argument 1 of VAL"},
      {"ASC(65)", "Text needed for Argument 1 of ASC"},
      {"CHR(\"A\")", "Number needed for Argument 1 of CHR"},
      {"CHR(256)", "A Byte value is required but invalid"},
      {"CHR(-1)", "A Byte value is required but invalid"},
      {"PROPER(1)", "Text needed for Argument 1 of PROPER"},
      {"SOUNDEX(1)", "Text needed for Argument 1 of SOUNDEX"},
      {"CTOD(20160621)", "Text needed for Argument 1 of CTOD"},
      {"DTOC(\"x\")", "Date needed for Argument 1 of DTOC"},
      {"DTOS(ID)", "Date needed for Argument 1 of DTOS"},
      {"DTOS()", "Date needed for Argument 1 of DTOS"},
      {"DOW(1)", "Date needed for Argument 1 of DOW"},
      {"IIF(1, 2, 3)", "Boolean needed for Argument 1 of IIF"},
      {"BETWEEN(1, \"a\", 3)", "The two sides of an operation do not match"},
      {"MAX()", "A value is required for Max()"},
      {"MIN()", "A value is required for Min()"},
      {"MAX(1, \"a\")", "All arguments for Max() must be of the same type"},
      {"MIN(A, 1)", "All arguments for Min() must be of the same type"},
      {"MOD(\"7\", 2)", "Number needed for Argument 1 of MOD"},
      {"MOD(7, 0)", "Division by zero"},
      {"INT(\"1\")", "Number needed for Argument 1 of INT"},
      {"FLOOR(A)", "Number needed for Argument 1 of FLOOR"},
      {"CEILING(\"1\")", "Number needed for Argument 1 of CEILING"},
      {"ABS(\"1\")", "Number needed for Argument 1 of ABS"},
      {"ROUND(1, \"2\")", "Number needed for Argument 2 of ROUND"},
      {"LOG(0)", "Argument for LOG10 must be > 0"},
      {"LOG10(-1)", "Argument for LOG10 must be > 0"},
      {"SIN(\"1\")", "Number needed for Argument 1 of SIN"},
      {"COS(A)", "Number needed for Argument 1 of COS"},
      {"TAN(\"1\")", "Number needed for Argument 1 of TAN"},
      {"ATAN(\"1\")", "Number needed for Argument 1 of ATAN"},
      {"ASIN(2)", "Argument for ASIN must be -1 to +1"},
      {"ACOS(-1.5)", "Argument for ACOS must be -1 to +1"},
      {"ATN2(1)", "Number needed for Argument 2 of ATN2"},
      {"DTOR(\"1\")", "Number needed for Argument 1 of DTOR"},
      {"RTOD(\"1\")", "Number needed for Argument 1 of RTOD"},
      {"FV(0.1, 2, 100, 0, 2)", "Argument for FV PaymentTime must be 0 or 1"},
      {"PV(0.1, 2, 100, 0, 2)", "Argument for FV PaymentTime must be 0 or 1"},
      {"PV(0.1, 2)", "Number needed for Argument 3 of PV"},
      {"TYPE(1)", "Text needed for Argument 1 of TYPE"},
      {"FIELDNO(1)", "Text needed for Argument 1 of FIELDNO"},
      {"PI(1)", "Too many arguments for PI"},
  };
  for (const Case& c : cases) EXPECT_EQ(ErrorOf(c.text, &t_), c.error) << c.text;
}

TEST_F(ExprTest, NumericAndDateKeys) {
  ExprKeyFormat f;
  t_.Set("QTY", "5.00");
  // A numeric key is filled with zeros on the left to the width of the field, because a leading
  // blank would not keep the byte order equal to the numeric order.
  EXPECT_EQ(Key("QTY", &f), "05.00");
  EXPECT_EQ(f.type, 'N');
  EXPECT_EQ(f.size, 5);
  EXPECT_EQ(f.decimals, 2);
  t_.Set("QTY", "-5.00");
  // For a negative value each character of the zero-filled magnitude is replaced by 0x5C minus its
  // code: "0" (0x30) becomes 0x2C, "5" (0x35) becomes 0x27, and the period (0x2E) stays as it is.
  // For -7 the digit becomes 0x25, below the 0x27 of -5, so byte order again equals numeric order.
  EXPECT_EQ(Key("QTY"), "\x2C\x27\x2E\x2C\x2C");
  EXPECT_LT(Key("QTY"), std::string("05.00"));  // negatives sort first
  t_.Set("QTY", "-7.00");
  std::string minus7 = Key("QTY");
  t_.Set("QTY", "-5.00");
  EXPECT_LT(minus7, Key("QTY"));  // larger magnitudes first

  EXPECT_EQ(Key("ID+1", &f), "0000000000013.0000");  // not a bare field: 18 wide, 4 decimals
  EXPECT_EQ(f.size, 18);
  EXPECT_EQ(f.decimals, 4);
  // DESCEND(ID) is -12 here and is keyed as a negative number 18 wide: the digits 1 and 2 turn
  // into "+" and "*", and each zero into a comma.
  EXPECT_EQ(Key("DESCEND(ID)"), ",,,,,,,,,,,+*.,,,,");
  EXPECT_EQ(Key("ID + 1", &f), "0013");  // the text up to its first blank names a field
  EXPECT_EQ(f.size, 4);

  EXPECT_EQ(Key("TR_DATE", &f), "20160621");
  EXPECT_EQ(f.type, 'D');
  // A date difference is a date (the type of the right side); a day before year 1 has no
  // YYYYMMDD form and is keyed as no date, never wider than the key.
  EXPECT_EQ(Key("CTOD('15/12/2027') - TR_DATE", &f), "00000000");
  EXPECT_EQ(f.type, 'D');
  // As a date key the empty date is eight zeros, whereas DTOS of the same field gives text of
  // eight blanks. The two forms must not be mixed in one index.
  EXPECT_EQ(Key("INVDATE"), "00000000");
  EXPECT_EQ(Key("A", &f), "T");
  EXPECT_EQ(f.size, 1);

  // STR in a key defaults to the width of its field.
  ExprEvaluator str = ExprEvaluator::Compile("STR(ID)", &t_);
  // The same evaluator gives two widths: ten characters from Evaluate, but four in a key, since ID
  // is four wide.
  EXPECT_EQ(Show(str.Evaluate()), "        12");
  ExprKeyFormat sf = str.KeyFormat();
  EXPECT_EQ(sf.size, 4);
  std::string key;
  str.EvaluateKey(sf, key);
  EXPECT_EQ(key, "  12");

  // A C key keeps the size found on the first record: shorter text is padded, longer cut.
  ExprEvaluator trim = ExprEvaluator::Compile("ALLTRIM(CUSTOMER)", &t_);
  ExprKeyFormat tf = trim.KeyFormat();
  EXPECT_EQ(tf.size, 4);
  t_.Set("CUSTOMER", "AB");
  trim.EvaluateKey(tf, key);
  EXPECT_EQ(key, "AB  ");
  t_.Set("CUSTOMER", "ABCDEF");
  trim.EvaluateKey(tf, key);
  EXPECT_EQ(key, "ABCD");

  // A key whose type changes after the first record still gets a key of the first type.
  ExprEvaluator mixed =
      ExprEvaluator::Compile("IIF(A, \"abcdefghij\", IIF(B, TR_DATE, TR_DATE ^ TR_DATE))", &t_);
  // While A is true the first branch fixes the format: text of ten characters. The records after
  // it must fit that size whatever type they yield.
  ExprKeyFormat mf = mixed.KeyFormat();
  EXPECT_EQ(mf.size, 10);
  // The date branch now applies. Its eight digits are written as text and filled with two blanks
  // up to the size of ten.
  t_.Set("A", "F").Set("B", "T");
  mixed.EvaluateKey(mf, key);
  EXPECT_EQ(key, "20160621  ");
  // A date raised to the power of a date lies far outside the calendar, so it has no digits to
  // write and the key is all blanks.
  t_.Set("B", "F");
  mixed.EvaluateKey(mf, key);
  EXPECT_EQ(key, std::string(10, ' '));
}

TEST_F(ExprTest, OldKeyFromAnotherRecord) {
  ExprEvaluator e = ExprEvaluator::Compile("UPPER(STKCODE) + DTOS(TRDATE)", &t_);
  // The copy has to be made before STKCODE changes. The third argument of EvaluateKey then names
  // the record to read for that one call, and the evaluator compiled on the current record serves
  // both.
  MemRecord old = t_;
  t_.Set("STKCODE", "zz");
  std::string now, before;
  ExprKeyFormat f = e.KeyFormat();
  e.EvaluateKey(f, now);
  e.EvaluateKey(f, before, &old);
  EXPECT_EQ(now, "ZZ      20231231");
  EXPECT_EQ(before, "AB1     20231231");
}

// Keys of C fields and text functions with literal arguments are written straight from the
// record's bytes: byte for byte what the tree gives, cut or padded to the size of the first
// record, on records with leading and trailing blanks, empty fields, bytes below the blank and
// code-page letters.
TEST_F(ExprTest, DirectKeysMatchTheTree) {
  MemRecord r("PLU", {{"PLU_NUM", 'C', 16, 0},
                      {"CAPTION", 'C', 20, 0},
                      {"PSTATUS", 'C', 2, 0},
                      {"UPDATEFLAG", 'C', 1, 0},
                      {"PB1", 'N', 9, 3}});
  // The zero byte is built with a count, because a plain C string would end at it. One caption is
  // split into adjacent literals, since a hex escape runs on through any following hex digit and
  // would swallow the "c" of "clair".
  const std::vector<std::vector<std::string>> records = {
      {"       517123456", "Caffe latte", "A", "Y"},
      {"", "", "", ""},
      {"  12 34",
       "  \xe9"
       "clair \xe0 la cr\xe8me  ",
       "D", " "},
      {"9999999999999999", "\x01\x02 low bytes\x7f\xff", "\xff", std::string(1, '\0')},
      {"   x", " a", " ", "n"},
  };
  // The literal arguments include the borders: a length of 0 or below 1, a fraction to be dropped
  // (16.7), a start at 0 or beyond the end, and a length greater than the text.
  const char* direct[] = {
      "PadR(LTrim(Upper(plu_num)),16)",
      "PadL(AllTrim(Upper(plu_num)),16)",
      "Upper(plu_num)+pstatus",
      "Descend(updateflag)",
      "Descend(Upper(caption)+pstatus)",
      "Upper(caption)",
      "Lower(caption)",
      "Trim(caption)+pstatus",
      "RTrim(plu_num)",
      "PadC(AllTrim(plu_num), 20, '*')",
      "PadR(plu_num, 4)",
      "PadL(plu_num, 16.7)",
      "Left(caption, 5)",
      "Left(AllTrim(caption), 30)",
      "SubStr(caption, 3, 4)",
      "SubStr(caption, 3)",
      "SubStr(AllTrim(caption), 5, 100)",
      "SubStr(caption, 0, 2)",
      "SubStr(caption, 40)",
      "SubStr(caption, 2, 0)",
      "plu_num+caption+pstatus",
      "Upper(Left(caption, 3))+PadL(LTrim(plu_num), 10, '0')",
      "Left(caption, 0.5)",
      "PadR(Trim(pstatus), 0)",
  };
  for (const char* text : direct) {
    SCOPED_TRACE(text);
    // Each record in turn supplies the format, and all five are then keyed with it. A size taken
    // from the blank record thus has to cut the longer keys, and one taken from a full record has
    // to pad the blank one.
    for (size_t first = 0; first < records.size(); ++first) {
      // The key size comes from the record the format is taken on; every record is keyed.
      auto load = [&](const std::vector<std::string>& v) {
        r.Clear();
        r.Set("PLU_NUM", v[0]).Set("CAPTION", v[1]).Set("PSTATUS", v[2]).Set("UPDATEFLAG", v[3]);
      };
      load(records[first]);
      ExprEvaluator e = ExprEvaluator::Compile(text, &r);
      // Without this check an expression that falls back to the tree would be compared with itself
      // and pass.
      EXPECT_TRUE(e.DirectKey());
      ExprKeyFormat f = e.KeyFormat();
      for (const auto& values : records) {
        load(values);
        std::string tree, direct_key;
        ExprEvaluator::EncodeKey(e.Evaluate(), f, tree);
        e.EvaluateKey(f, direct_key);
        EXPECT_EQ(direct_key, tree) << "format taken on record " << first;
        // The buffer is one byte longer than the key. The "#" at its end must survive, which shows
        // that the overload taking a char pointer writes exactly f.size bytes and no terminating
        // zero. Its caller has to provide that much room.
        std::string slot(static_cast<size_t>(f.size) + 1, '#');
        e.EvaluateKey(f, slot.data());
        EXPECT_EQ(slot, tree + "#");
      }
    }
  }
  // Other shapes take the tree; a char buffer still gets the key at its size.
  for (const char* text : {"Upper(caption)+Str(pb1)", "PadR(caption, pb1)", "Left(caption, 300)",
                           "SubStr(caption, 2) - pstatus", "PadR(caption, 30, 'ab')"}) {
    SCOPED_TRACE(text);
    // These shapes need a number formatted, a length read from a field, a length of 300, a text
    // subtraction or a fill of two characters. They are only compiled here; evaluating the last
    // one would raise an error over its fill.
    ExprEvaluator e = ExprEvaluator::Compile(text, &r);
    EXPECT_FALSE(e.DirectKey());
  }
  r.Clear();
  r.Set("CAPTION", "Tea").Set("PB1", "1.5");
  ExprEvaluator e = ExprEvaluator::Compile("Upper(caption)+Str(pb1)", &r);
  ExprKeyFormat f = e.KeyFormat();
  std::string slot(static_cast<size_t>(f.size), '#'), key;
  e.EvaluateKey(f, slot.data());
  e.EvaluateKey(f, key);
  EXPECT_EQ(slot, key);
  EXPECT_EQ(key.substr(0, 4), "TEA ");
}

// Text that arrives from the network must compile or fail cleanly, in bounded depth, memory
// and time.
TEST_F(ExprTest, TextSearchesAreLinearAndAgreeWithTheirDefinition) {
  // The third argument of AT and ATC picks the occurrence: "aa" stands at 1, 2 and 3 in "aaaa", so
  // the fourth gives 0. An empty text has no position for AT, yet it counts as contained for the $
  // operator. In the long ATC case the match must end on the final X, so it starts at 600001 -
  // 300001 + 1 = 300001.
  struct Case {
    std::string expression, value;
  } cases[] = {
      {"AT(\"aa\", \"aaaa\", 2)", "2"},  // occurrences may overlap
      {"AT(\"aa\", \"aaaa\", 3)", "3"},
      {"AT(\"aa\", \"aaaa\", 4)", "0"},
      {"AT(\"abab\", \"ababab\", 2)", "3"},
      {"AT(\"aab\", \"aaab\")", "2"},
      {"ATC(\"xY\", \"aXyxy\", 2)", "4"},
      {"ATC(\"\xE9\", \"\xC9\xE9\")", "2"},  // letters beyond ASCII keep their case
      {"AT(\"\", \"abc\")", "0"},
      {"AT(\"abcd\", \"abc\")", "0"},
      {"AT(\"b\", \"abcb\", 0)", "0"},
      {"\"ca\" $ \"abcab\"", ".T."},
      {"\"cb\" $ \"abcab\"", ".F."},
      {"\"\" $ \"abc\"", ".T."},
      // Made for a naive search to take n x m steps: answered at once.
      {"AT(SPACE(300000) + \"x\", SPACE(600000))", "0"},
      {"ATC(SPACE(300000) + \"x\", SPACE(600000) + \"X\")", "300001"},
      {"(SPACE(300000) + \"x\") $ SPACE(600000)", ".F."},
      {"AT(SPACE(200000), SPACE(400000), 200001)", "200001"},
  };
  for (const Case& c : cases) EXPECT_EQ(Eval(c.expression), c.value) << c.expression;
  // Wildcard patterns with and without marks, on texts made the same way.
  EXPECT_TRUE(expr_internal::WildcardMatch(std::string(600000, 'a') + "b",
                                           "*" + std::string(300000, 'a') + "b"));
  // With no star in front, the pattern is held to the start of the text, where character 300001 is
  // an "a" and not the "b" it asks for.
  EXPECT_FALSE(
      expr_internal::WildcardMatch(std::string(600000, 'a'), std::string(300000, 'a') + "b*"));
  EXPECT_TRUE(expr_internal::WildcardMatch("xbcd", "?bc*"));
  EXPECT_FALSE(expr_internal::WildcardMatch(
      "abcbcd", "?cb*"));  // the mark faces the text's first position only
}

TEST_F(ExprTest, AWorkBudgetBoundsWhatEvaluationsExamineTogether) {
  ExprEvaluator e = ExprEvaluator::Compile("AT(\"x\", SPACE(1000)) = 0", &t_);
  // The budget is used up across evaluations and not renewed for each. The message quotes the
  // figure 4294967296 even with the budget of 10000 set here.
  e.SetWorkBudget(10000);
  int passed = 0;
  try {
    // The counter goes up only after an evaluation has succeeded, so it holds the number completed
    // before the error. The bound of 100 ends the loop should the budget have no effect.
    for (; passed < 100; ++passed) EXPECT_EQ(Show(e.Evaluate()), ".T.");
  } catch (const ETableExpression& error) {
    EXPECT_EQ(std::string(error.what()),
              "Filter examines more text than one pass over a table may (4294967296 characters)");
  }
  // Each evaluation writes 1,000 bytes and searches 1,001: the fifth goes beyond 10,000.
  EXPECT_EQ(passed, 4);
  // A budget of 0 lifts the limit: the evaluator that has just run out works again.
  e.SetWorkBudget(0);
  EXPECT_EQ(Show(e.Evaluate()), ".T.");
}

TEST_F(ExprTest, HostileTextFailsCleanly) {
  const std::string kDeep = "Expression is nested more than 500 levels deep";
  EXPECT_EQ(ErrorOf(std::string(5000, '(') + "1" + std::string(5000, ')'), &t_), kDeep);
  EXPECT_EQ(ErrorOf(std::string(600, '!') + "A", &t_), kDeep);
  // Depth is not a matter of parentheses alone: each operator of a chain adds a level, so 5000
  // additions in a row go beyond 500 as well.
  std::string chain = "1";
  for (int i = 0; i < 5000; ++i) chain += "+1";
  EXPECT_EQ(ErrorOf(chain, &t_), kDeep);
  std::string calls;
  for (int i = 0; i < 600; ++i) calls += "UPPER(";
  calls += "CATEG" + std::string(600, ')');
  EXPECT_EQ(ErrorOf(calls, &t_), kDeep);
  std::string nested;  // deep, but within the limit
  for (int i = 0; i < 200; ++i) nested += "ID = " + std::to_string(i) + " .OR. (";
  nested += ".F." + std::string(200, ')');
  EXPECT_EQ(Eval(nested), ".T.");
  // A chain of 399 .OR. operators stays within the 500 levels. ID is 12, so the term for 12 makes
  // the whole true.
  std::string flat = "ID = 0";
  for (int i = 1; i < 400; ++i) flat += " .OR. ID = " + std::to_string(i);
  EXPECT_EQ(Eval(flat), ".T.");

  const std::string kLong = " would be longer than 1048576 characters";
  EXPECT_EQ(ErrorOf("SPACE(1000000000)", &t_), "Text result of SPACE" + kLong);
  EXPECT_EQ(ErrorOf("PADL(\"a\", 1000000000)", &t_), "Text result of Pad" + kLong);
  EXPECT_EQ(ErrorOf("LEFT(\"a\", 1000000000)", &t_), "Text result of LEFT" + kLong);
  EXPECT_EQ(ErrorOf("STR(1, 1000000000)", &t_), "Text result of STR" + kLong);
  // The size of the whole result counts, not that of its parts: 1000 blanks replaced by 2000
  // characters each would give 2,000,000, above the limit of 1,048,576.
  EXPECT_EQ(ErrorOf("STRTRAN(SPACE(1000), \" \", SPACE(2000))", &t_),
            "Text result of STRTRAN" + kLong);
  EXPECT_EQ(ErrorOf("STRTRAN(SPACE(1000000), \" \", \"ab\") + \"x\"", &t_),
            "Text result of STRTRAN" + kLong);
  EXPECT_EQ(ErrorOf("SPACE(600000) + SPACE(600000)", &t_), "Text result of +" + kLong);
  // A text of exactly the limit is still allowed.
  EXPECT_EQ(Eval("LEN(SPACE(1048576))"), "1048576");
  // Each of the 21 texts is below the limit for one result, but together they write 21,000,000
  // characters, above the 16,777,216 allowed in one evaluation.
  std::string many = "LEN(SPACE(1000000))";
  for (int i = 0; i < 20; ++i) many += " + LEN(SPACE(1000000))";
  EXPECT_EQ(ErrorOf(many, &t_),
            "Expression writes more than 16777216 characters of text in one evaluation");
  // The length limit applies to the text as given, blanks included, though the expression itself
  // is just "1".
  EXPECT_EQ(ErrorOf(std::string(70000, ' ') + "1", &t_),
            "Expression is longer than 65536 characters");

  // Huge texts on some records: the buffers they leave behind are given back, and later
  // evaluations still see their own values.
  std::string varying = "0";
  for (int i = 1; i <= 20; ++i) {
    varying += " + LEN(SPACE(IIF(ID = " + std::to_string(i) + ", 1000000, 0)))";
  }
  ExprEvaluator v = ExprEvaluator::Compile("STR(" + varying + ", 7) + UPPER(CATEG)", &t_);
  for (int round = 0; round < 2; ++round) {
    // With ID from 1 to 20 exactly one term is 1000000, so the result is that number followed by
    // CATEG. At 21 all terms are 0, which gives "      0" and "5". A value left over from an
    // earlier record would show at once, and the second round repeats this on buffers already
    // used.
    for (int i = 1; i <= 21; ++i) {
      t_.Set("ID", std::to_string(i));
      EXPECT_EQ(Show(v.Evaluate()), i <= 20 ? "1000000"
                                              "5"
                                            : "      05");
    }
  }
  EXPECT_EQ(Eval("2 ^ 1000000000000000000 > 0"), ".T.");  // no loop of 1e18 multiplications
  // Both numbers are beyond the range of a 64-bit integer, so they cannot simply be cast. The
  // start lies past the end and the result is empty.
  EXPECT_EQ(Eval("SUBSTR(\"abc\", 99999999999999999999, -99999999999999999999) + \"|\""), "|");
  EXPECT_EQ(Eval("DTOS(TR_DATE ^ TR_DATE) + \"|\""), "        |");

  // Random texts built from the language's own characters: every one compiles and evaluates
  // or raises ETableExpression.
  const std::string alphabet = "()!.\"'[]{}<>=#$+-*/^,ABCTFNOTRDIDcateg 0123456789->?UPPER(";
  // A fixed seed and plain remainders repeat the same texts on each run, whatever the library,
  // because the output of mt19937 is laid down by the standard and that of the distributions is
  // not.
  std::mt19937 rng(12345);
  int compiled = 0;
  for (int n = 0; n < 20000; ++n) {
    std::string text;
    int len = static_cast<int>(rng() % 40);
    for (int i = 0; i < len; ++i) text += alphabet[rng() % alphabet.size()];
    try {
      ExprEvaluator e = ExprEvaluator::Compile(text, &t_);
      // Counted before the evaluation, so a text that compiles and then raises an error is
      // included.
      ++compiled;
      e.Evaluate();
      e.FieldList();
    } catch (const ETableExpression&) {
    }
  }
  // Guards against a run in which every text is refused at once and no evaluation takes place.
  EXPECT_GT(compiled, 0);
}

}  // namespace
}  // namespace kelvane
