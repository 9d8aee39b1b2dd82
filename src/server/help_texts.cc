/*
 * Builds the help replies as plain vectors of text lines, one function for each screen. A screen
 * function puts together a prefix, a legend and a list of commands with their descriptions, and
 * Build lays these out in the common frame from "TEXT" to "¦TEXT". Say indents the ordinary
 * description lines; where a screen needs another depth, the lines carry their own spaces and are
 * joined to the list separately. Apart from the constants nothing is shared between calls, so the
 * screens can be asked for in any order and each call makes a fresh one.
 */
#include "server/help_texts.h"

#include <initializer_list>

namespace kelvane {

namespace {

// This is the single byte A6, not the two-byte UTF-8 form of the character. Joining it with +
// keeps it apart from the text that follows, since a hex escape takes in every hex digit after it:
// in "\xA6DATA" the letters D and A would become part of the escape. It is constructed at
// start-up, so the screens must not be built from the initialiser of a global in another source
// file.
const std::string kS = "\xA6";  // "¦"

// Build puts the prefix in front of `line` only; `lines` go out exactly as stored, so their indent
// must already be in them.
struct Command {
  std::string line;                // the command line (after the service prefix)
  std::vector<std::string> lines;  // description lines, with their own indent
};

// Description lines of most commands carry four spaces.
std::vector<std::string> Say(std::initializer_list<const char*> lines) {
  // One line of the screen per argument: long sentences are broken by the caller, and nothing is
  // wrapped here.
  std::vector<std::string> out;
  for (const char* l : lines) out.push_back(std::string("    ") + l);
  return out;
}

// Both lists may be empty. Without a legend the blank line follows "Available Commands" directly;
// without commands the two blank lines meet. The clerk screen, with no legend and three commands
// of one description line each, comes to 3 + 0 + 1 + 6 + 2 = 12 lines.
HelpScreen Build(const std::vector<std::string>& legend, const std::string& prefix,
                 const std::vector<Command>& commands) {
  HelpScreen s = {"TEXT", "", "Available Commands"};
  s.insert(s.end(), legend.begin(), legend.end());
  s.push_back("");
  for (const Command& c : commands) {
    // No separator is added between the two parts, so a prefix that isn't empty has to end with
    // one: "CLERK¦012¦" and "ALL" give "CLERK¦012¦ALL".
    s.push_back(prefix + c.line);
    s.insert(s.end(), c.lines.begin(), c.lines.end());
  }
  s.push_back("");
  // The closing marker is the opening word with the separator in front, the same pairing as "DATA"
  // and "¦DATA" in the block formats described below.
  s.push_back(kS + "TEXT");
  return s;
}

// For the screens that mark optional fields with braces. The general and DBF screens use square
// brackets and bring their own legend.
const char* kBlankLegend = "{} - Indicates parameters that may be left blank";

}  // namespace

HelpScreen HelpGeneral() {
  // The prefix is empty because the commands here belong to different services, so every command
  // line spells out its service name itself.
  return Build(
      {"[] - Indicate optional extra parameters",
       "* - Replace the * with HELP to see further help"},
      "",
      {
          {"PRINT" + kS + "REQUEST" + kS + "PRN",
           Say({"Request a unique print file for printer \"PRN\". The file is filled with",
                "the data to print, then the next command is called."})},
          {"PRINT" + kS + "PRINT" + kS + "FILE",
           Say({"Print the file \"FILE\" to the printer buffer."})},
          {"PRINT" + kS + "REFRESH",
           Say({"Tell the server that the printers have changed in some way."})},
          {"PRINT" + kS + "NEXT" + kS + "PRN",
           Say({"Request the next file to print on printer \"PRN\". The file may have been",
                "destined for another printer when redirection is active."})},
          {"PRINT" + kS + "STATUS", Say({"Get the status of the various printers."})},
          {"TABLE" + kS + "XXX" + kS + "*",
           Say({"Table state commands for store XXX.", "XXX must be a valid store number."})},
          {"TRSUM" + kS + "XXX" + kS + "*", Say({"Transaction summary commands for store XXX.",
                                                 "XXX must be a valid store number."})},
          {"CLERK" + kS + "XXX" + kS + "*",
           Say({"Clerk commands for store XXX.", "XXX must be a valid store number."})},
          {"STORE" + kS + "XXX" + kS + "*", Say({"Other misc store based commands for store XXX.",
                                                 "XXX must be a valid store number."})},
          {"GLOBAL" + kS + "TRANS", Say({"Get the next transaction number - 9 digits"})},
          {"GLOBAL" + kS + "PIZZA", Say({"Get a consecutive take-away style number - 3 digits"})},
          {"REINDEX", Say({"Reindex all the general tables, as well as the tables",
                           "associated with each of the currently active stores."})},
          {"BACKUP" + kS + "POSDATA" + kS + "XXX",
           Say({"Backup PosHead.DBF and PosLine.DBF to PosHead_Old.DBF",
                "and PosLine_Old.DBF for all data more than XXX days old."})},
          {"VERS" + kS + "[Client Version]",
           Say({"Get the server version [Optionally check the client version]."})},
          {"NOW", Say({"Get the current date and time."})},
          {"SQL" + kS + "*", Say({"Commands which access the SQL database."})},
      });
}

HelpScreen HelpTable(std::string_view store) {
  // The store goes in as given, with no check or padding, so the caller sees its own number in the
  // command lines: "012" turns "GET¦XXX" into "TABLE¦012¦GET¦XXX".
  const std::string p = "TABLE" + kS + std::string(store) + kS;
  // Shared by SET and NEW, which take the same fields in the same order. It begins with a
  // separator so that it can follow "XXX" directly.
  const std::string fields =
      kS + "{ID}" + kS + "{STAT}" + kS + "{STATX}" + kS + "{RESVD}" + kS + "{VALUE}";
  return Build(
      {kBlankLegend}, p,
      {
          {"INIT", Say({"Initialise the server for this store."})},
          {"ALL", Say({"List all available tables and their states."})},
          {"BISTRO" + kS + "ADD" + kS + "XXX" + kS + "YYY",
           Say({"Add details from suspend file YYY to table XXX in Suspend file.",
                "The table does not need to be locked during bistro operation."})},
          {"BISTRO" + kS + "RESUME" + kS + "XXX",
           Say({"A variation on resume, which gets the details from table XXX,",
                "and returns them in a table to the caller. The items are deleted from",
                "the suspend file; the caller deletes the suspend file."})},
          {"GROUP" + kS + "XX", Say({"Get all the details for tables with IDs XX00 thru XX99."})},
          {"GET" + kS + "XXX", Say({"Get all the details for table XXX."})},
          {"SET" + kS + "XXX" + fields, Say({"Set details for table XXX."})},
          {"NEW" + kS + "XXX" + fields, Say({"Create a new table XXX with details."})},
          {"DELETE" + kS + "XXX",
           Say({"Delete table XXX. STAT and STATX must be blank and VALUE = 0."})},
          {"UNLOCK" + kS + "XXX", Say({"Force table XXX to be unlocked."})},
          {"VALUE" + kS + "XXX", Say({"Get the suspended value of table XXX."})},
          {"COVERS" + kS + "GET/SET" + kS + "XXX" + kS + "(YYY)",
           Say({"GET / SET the number of covers for table XXX.",
                "When SET, then set the number of covers to YYY."})},
          {"NAMES", Say({"Get the names of the tables in the suspend file."})},
          {"RESUME" + kS + "XXX",
           Say({"Resume transaction processing on table XXX.",
                "If the table is available it is locked and the results returned,",
                "otherwise the function fails."})},
          {"PREVIEW" + kS + "XXX",
           Say({"Similar to RESUME on table XXX, except that the table is not locked."})},
          {"SUSPEND" + kS + "XXX" + kS + "YYY",
           Say({"Suspend table XXX whose details are in file YYY.",
                "If possible the table is unlocked and the new suspend value saved against it."})},
          {"TRANSFER" + kS + "XXX" + kS + "YYY",
           Say({"Transfer all the items from table XXX to table YYY."})},
          {"HOLD" + kS + "XXX" + kS + "YYY",
           Say({"Stop any transaction on tables XXX and YYY apart from the sender.",
                "This is used for securing split table transfers."})},
          {"UNHOLD" + kS + "XXX" + kS + "YYY",
           Say({"Release the hold that was placed by the HOLD command."})},
          {"CLEAR" + kS + "XXX",
           Say({"Clear table items from the suspend file, unlock the table, and",
                "set its value to $0. Used when a sale is finalised or cancelled."})},
      });
}

HelpScreen HelpTrsum(std::string_view store) {
  const std::string p = "TRSUM" + kS + std::string(store) + kS;
  // Starts with a separator, as it is appended straight after "{NAME}" in the ONE command. The
  // order matches the sentence on QUANTITY to GROSS in the description, so change both together.
  const std::string values =
      kS + "{QUANTITY}" + kS + "{DOLLARS}" + kS + "{GST}" + kS + "{DISCOUNT}" + kS + "{GROSS}";
  std::vector<std::string> one = Say(
      {"Update a single TrSum Section.",
       "The fields from QUANTITY onwards are optional; a missing trailing field counts as zero.",
       "CATEG is the category number (one digit), NUMBR the section number (up to 5 digits).",
       "NAME renames the section when given, and may be left blank.",
       "QUANTITY, DOLLARS, GST, DISCOUNT and GROSS update the QYTD/QMTD, DYTD/DMTD,"});
  // Added outside Say because this line continues the one before it and is indented by eight
  // spaces instead of four.
  one.push_back("        GSTYTD/GSTMTD, DISCDYTD/DISCDMTD and SALEQYTD/SALEQMTD values.");
  std::vector<std::string> many = Say({"Updates a block of sections as per :"});
  // The first element is written as std::string so that the braced list has one element type; a
  // bare literal beside the std::string expressions would not compile. The list shows a whole
  // block, from "DATA" through two sample records to "¦DATA".
  for (const std::string& l :
       {std::string("DATA"),
        "CATEG1" + kS + "NUMBR1" + kS + "{NAME1}" + kS + "{QUANTITY1}" + kS + "{DOLLARS1}" + kS +
            "{GST1}" + kS + "{DISCOUNT1}" + kS + "{GROSS1}",
        "CATEG2" + kS + "NUMBR2" + kS + "{NAME2}" + kS + "{QUANTITY2}" + kS + "{DOLLARS2}" + kS +
            "{GST2}" + kS + "{DISCOUNT2}" + kS + "{GROSS2}",
        kS + "DATA"}) {
    // Eight spaces set the sample block off from the sentences around it, which have four.
    many.push_back("        " + l);
  }
  many.push_back("    The identifiers have the same definition as the previous command.");
  // For store "012" the ONE line starts "TRSUM¦012¦ONE¦CATEG¦NUMBR¦{NAME}¦{QUANTITY}". MANY has no
  // fields on its command line, since its data is shown as a block among the description lines.
  return Build({kBlankLegend}, p,
               {
                   {"ALL", Say({"List all sections in TrSum"})},
                   {"CLERKS", Say({"Get active clerks only"})},
                   {"CLERKS" + kS + "ALL", Say({"Get all clerks"})},
                   {"ONE" + kS + "CATEG" + kS + "NUMBR" + kS + "{NAME}" + values, one},
                   {"MANY", many},
               });
}

HelpScreen HelpClerk(std::string_view store) {
  const std::string p = "CLERK" + kS + std::string(store) + kS;
  // An empty legend is passed because no field of these commands is shown as optional.
  return Build({}, p,
               {
                   {"ALL", Say({"List all logged on clerks"})},
                   {"ON" + kS + "YYY" + kS + "XXX", Say({"Log clerk YYY on at position XXX"})},
                   {"OFF" + kS + "YYY", Say({"Log Clerk YYY off"})},
               });
}

HelpScreen HelpStore(std::string_view store) {
  // Only the command lines get the store number. The xxx and xx_ inside the file names below are
  // fixed text and are not replaced by it.
  const std::string p = "STORE" + kS + std::string(store) + kS;
  return Build(
      {}, p,
      {
          {"COUNTDOWN" + kS + "SUMMARY", Say({"Get a summary of all the countdown PLU items.",
                                              "This result is cached for quicker access."})},
          {"COUNTDOWN" + kS + "REDUCEBY" + kS + "plu" + kS + "qty",
           Say({"Reduce countdown item plu by qty.",
                "This operation clears the countdown cache."})},
          {"UPDATE", Say({"Update PLU items using file PLUPDxxx.DBF",
                          "Update stock items using file STUPDxx_.DBF"})},
          {"RELOAD", Say({"Purge and Update all the internal SQL data from the DBF files"})},
          {"PLU" + kS + "ALL", Say({"Update ALL SQL PLU items from PLU__xxx.DBF"})},
          {"PLU" + kS + "ONE" + kS + "xxx", Say({"Update SQL PLU Item xxx from PLU__xxx.DBF"})},
          {"STOCK" + kS + "ALL", Say({"Update ALL SQL Stock items from STOCKxx_.DBF"})},
          {"STOCK" + kS + "ONE" + kS + "xxx", Say({"Update SQL Stock Item xxx from STOCKxx_.DBF"})},
          {"HAPPYHOUR", Say({"See if there is a happy hour based price level change."})},
      });
}

HelpScreen HelpStock(std::string_view stock_code) {
  // The code is placed in the prefix unchanged, so a stock code of "01_" gives the line
  // "STOCK¦01_¦HELP".
  return Build({kBlankLegend}, "STOCK" + kS + std::string(stock_code) + kS,
               {{"HELP", Say({"Calls up this help screen."})}});
}

HelpScreen HelpDbf() {
  const std::string p = "DBF" + kS;
  // These two lines belong to the command itself, not to its explanation. They travel as
  // description lines with an indent of two spaces, so they appear under "DBF¦READ¦xxx" and before
  // the four-space sentence added next.
  std::vector<std::string> read = {"  [FILTER" + kS + "{any valid dbase filter}]",
                                   "  [FIELDS" + kS + "field1[" + kS + "field2[etc]]]"};
  for (const std::string& l : Say({"Read the details from table xxx."})) read.push_back(l);
  // The block to send comes first: a row of field names, then one row of values per record in the
  // same order, between "DATA" and "¦DATA". The arrows only label the sample records on the
  // screen.
  std::vector<std::string> append = {
      "  DATA", "  FIELD1" + kS + "FIELD2" + kS + "FIELD3" + kS + "etc",
      "  value1" + kS + "value2" + kS + "value3" + kS + "etc   <- Record 1",
      "  value1" + kS + "value2" + kS + "value3" + kS + "etc   <- Record 2 etc",
      "  " + kS + "DATA"};
  for (const std::string& l : Say({"Append a new record to the table xxx"})) append.push_back(l);
  // The legend is written out here because kBlankLegend explains braces, while this screen
  // encloses its optional parts in square brackets.
  return Build({"[] - Indicates parameters that may be left blank"}, p,
               {
                   {"READ" + kS + "xxx", read},
                   {"APPEND" + kS + "xxx", append},
                   {"HELP", Say({"Calls up this help screen."})},
               });
}

}  // namespace kelvane
