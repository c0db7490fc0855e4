/*
 * Exercises the configuration reader: the line tokenizer's classification, the parser that builds
 * a section tree from a stream, path lookup in that tree, and the getters that turn value lists
 * into text or bounded numbers. Most tests feed text through parse(), which swallows what the
 * parser prints and turns a thrown runtime_error into its message. They then read results back
 * with valuesOf(), whose placeholder strings let a missing section and a missing key be told apart
 * from real values in one equality check. Each case builds its own ConfigSection so no tree
 * carries over between checks.
 */
#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <sstream>
#include <stdexcept>

#include "runtime/ConfigMgr.h"
#include "support/BridgeLogCapture.h"

namespace
{
using zuvt::ConfigSection;
using zuvt::ConfigValues;

// Parses `text` into a fresh tree; returns the parser's error text, or "".
std::string parse(ConfigSection& root, const std::string& text)
{
   std::istringstream in(text);
   // Every return path below calls GetCapturedStdout, so this capture is ended even when Parse
   // throws and the next capture can start.
   testing::internal::CaptureStdout();
   try
   {
      root.Parse(in);
   }
   catch (const std::runtime_error& e)
   {
      testing::internal::GetCapturedStdout();
      // The tree keeps whatever was parsed before the throw; callers can still inspect it.
      return e.what();
   }
   testing::internal::GetCapturedStdout();
   return {};
}

// The section argument goes to FindSection as written, so absolute forms such as "[a/b]" and bare
// names both work.
ConfigValues valuesOf(const ConfigSection& root, const char* section, const char* key)
{
   const ConfigSection* s = root.FindSection(section);
   if (!s)
      return {"<no section>"};
   const ConfigValues* v = s->FindKey(key);
   return v ? *v : ConfigValues{"<no key>"};
}

// Kinds seen in the cases: 0 blank or comment, 1 section header, 2 key line, 3 syntax error. For a
// header the one token is the text between the brackets, untrimmed; for a key line it is the key,
// then each value.
struct TokenCase
{
   const char* line;
   int kind;
   std::vector<std::string> tokens;
};

TEST(ConfigTokenizer, ClassifiesAndSplitsLines)
{
   // Notable rows: a lone comma after "=" is itself a value, "==x" makes "=" the key, and an
   // unclosed quote is an error.
   const TokenCase cases[] = {
      {"", 0, {}},
      {" \t ", 0, {}},
      {"  # note", 0, {}},
      {"[Log]", 1, {"Log"}},
      {"   [ Log ] trailing words", 1, {" Log "}},
      {"[]", 1, {""}},
      {"[Log", 3, {}},
      {"Key = a,b c", 2, {"Key", "a,b", "c"}},
      {"Key = \"x y\",\"z\"", 2, {"Key", "x y", "z"}},
      {"Key = \"x\"y", 2, {"Key", "x", "y"}},
      {"Key = \"\"", 2, {"Key", ""}},
      {"Key =", 2, {"Key"}},
      {"Key\t=\t, a", 2, {"Key", ",", "a"}},
      {"A b = v=w \"q", 3, {}},
      {"==x", 2, {"=", "x"}},
      {"= x", 3, {}},
      {"novalue", 3, {}},
      {"Key = \"open", 3, {}},
   };
   for (const TokenCase& c : cases)
   {
      // Seeded with "stale" so a pass proves the tokenizer replaces its output rather than
      // appending to it.
      std::vector<std::string> out{"stale"};
      int kind = zuvt::TokenizeConfigLine(c.line, out);
      EXPECT_EQ(kind, c.kind) << "line: " << c.line;
      // Tokens are compared only for header and key lines; for the other kinds the output is not
      // checked.
      if (kind == 1 || kind == 2)
      {
         EXPECT_EQ(out, c.tokens) << "line: " << c.line;
      }
   }
}

TEST(ConfigParser, QuotedValueCutAtCommentIsASyntaxError)
{
   ConfigSection root;
   // The '#' inside the quotes still starts a comment, leaving Password="a with an unclosed quote;
   // the error quotes the cut line.
   std::string err = parse(root, "[Bridge/a]\nID = 1\nPassword=\"a#b\"\n");
   EXPECT_EQ(err, " *** Error parsing config at line 3: Password=\"a");
   // What came before the error stays.
   EXPECT_EQ(valuesOf(root, "[Bridge/a]", "ID"), ConfigValues{"1"});
}

TEST(ConfigParser, LineNumbersCountLongLinesPerChunk)
{
   ConfigSection root;
   // 2500 bytes in 1023-byte pieces is ceil(2500/1023) = 3, so the lines count as [S]=1,
   // long=2..4, blank=5, "; c"=6, "bad line"=7.
   std::string longLine = "Key = " + std::string(2494, 'v');   // 2500 bytes: 3 chunks
   std::string err = parse(root, "[S]\n" + longLine + "\n\n; c\nbad line\n");
   // "bad line" is physical line 5; the long line counted 3.
   EXPECT_EQ(err, " *** Error parsing config at line 7: bad line");
   ConfigValues v = valuesOf(root, "[S]", "Key");
   ASSERT_EQ(v.size(), 1u);
   // Despite the chunked reading, the value comes back whole.
   EXPECT_EQ(v[0], std::string(2494, 'v'));
}

TEST(ConfigParser, CommentInsideLongLineDropsTheRestOfThatLine)
{
   ConfigSection root;
   // The comment starts within the first piece, and the 1100 x's spill past it; they must be
   // dropped rather than read as a line of their own.
   std::string line = "Key = a#" + std::string(1100, 'x') + "\nNext = b";
   EXPECT_EQ(parse(root, line), "");
   // Keys before any header land in the root, reached here through "[".
   EXPECT_EQ(valuesOf(root, "[", "Key"), ConfigValues{"a"});
   EXPECT_EQ(valuesOf(root, "[", "Next"), ConfigValues{"b"});
}

// A tree that deep would overflow the stack when torn down: the header is a
// syntax error like any other, and nothing of it enters the tree.
TEST(ConfigParser, SectionPathsDeeperThanTheBoundAreRefused)
{
   // path(n) yields n pieces, e.g. path(3) = "a/a/a".
   auto path = [](std::size_t levels) {
      std::string p = "a";
      for (std::size_t i = 1; i < levels; ++i)
         p += "/a";
      return p;
   };
   const std::string atBound = path(ConfigSection::kMaxSectionDepth);
   {
      ConfigSection root;
      // The trailing slash adds no level, so this header sits exactly at the bound and is
      // accepted.
      EXPECT_EQ(parse(root, "[" + atBound + "/]\nk=1\n"), "");
      EXPECT_EQ(valuesOf(root, atBound.c_str(), "k"), ConfigValues{"1"});
   }
   // One level past the bound, and a depth far beyond it.
   for (std::size_t levels : {ConfigSection::kMaxSectionDepth + 1, std::size_t{300000}})
   {
      ConfigSection root;
      const std::string header = "[" + path(levels) + "]";
      std::string err = parse(root, "[Log]\n\n" + header + "\nk=1\n");
      // Two lines before it; a long line counts once per 1023-byte piece.
      const std::size_t line = 2 + (header.size() + 1022) / 1023;
      // EXPECT_TRUE with a 60-byte excerpt keeps a failure from printing a message hundreds of
      // kilobytes long.
      EXPECT_TRUE(err == " *** Error parsing config at line " + std::to_string(line) + ": " + header)
         << levels << ": " << err.substr(0, 60);
      // Not even the first piece of the refused path is created.
      EXPECT_EQ(root.FindSection("a"), nullptr) << levels;
   }
}

TEST(ConfigParser, BuildsTheTreeFromRootPaths)
{
   ConfigSection root;
   // Covers a key before any header, a reopened [a] that adds to the same section, [] as the root,
   // "[ Log ]" as a name distinct from "[Log]", CRLF endings, a repeated key, and an empty piece
   // in [a//c].
   std::string err = parse(root,
                           "Top = 1\n"
                           "[a]\nk = 1\n"
                           "[a/b]\nk = 2\n"
                           "[a]\nk2 = 3\n"
                           "[]\nr = 4\n"
                           "[ Log ]\nx = 5\n"
                           "[Log]\r\nLevel = INFO\r\nLevel = DEBUG ; later line wins\n"
                           "[a//c]\n");
   ASSERT_EQ(err, "");
   EXPECT_EQ(valuesOf(root, "", "Top"), ConfigValues{"1"});
   EXPECT_EQ(valuesOf(root, "", "r"), ConfigValues{"4"});
   EXPECT_EQ(valuesOf(root, "[a]", "k2"), ConfigValues{"3"});
   EXPECT_EQ(valuesOf(root, "[a/b]", "k"), ConfigValues{"2"});
   // The second Level replaces the first, and the "; later line wins" text is dropped as a
   // comment.
   EXPECT_EQ(valuesOf(root, "[Log]", "Level"), ConfigValues{"DEBUG"});
   EXPECT_EQ(valuesOf(root, "[ Log ]", "x"), ConfigValues{"5"});
   EXPECT_EQ(valuesOf(root, "[Log]", "x"), ConfigValues{"<no key>"});

   const ConfigSection* b = root.FindSection("[a/b]");
   ASSERT_NE(b, nullptr);
   EXPECT_EQ(b->FullPath(), "[a/b]");
   // Root() leads from any depth back to the top section.
   EXPECT_EQ(&b->Root(), &root);
   EXPECT_EQ(root.FullPath(), "[]");
   // An empty piece between two slashes is a child with an empty name.
   const ConfigSection* empty = root.FindSection("a")->FindSection("");
   // FindSection("") returns the section itself, so the empty-named child can only be reached
   // through the children map.
   EXPECT_EQ(empty, root.FindSection("a"));
   ASSERT_EQ(root.FindSection("a")->children.count(""), 1u);
   EXPECT_EQ(root.FindSection("a")->children.at("").children.count("c"), 1u);
}

TEST(ConfigParser, PrintsEveryHeader)
{
   ConfigSection root;
   std::istringstream in("[Log]\n[Bridge/x]\n");
   testing::internal::CaptureStdout();
   root.Parse(in);
   // Every header is echoed with this prefix, which is why parse() captures stdout.
   EXPECT_EQ(testing::internal::GetCapturedStdout(), "** Section: [Log]\n** Section: [Bridge/x]\n");
}

TEST(ConfigParser, ByteOrderMarkIsPartOfTheFirstLine)
{
   ConfigSection root;
   // The byte order mark is not stripped: the header line no longer starts with '[' and is
   // refused, while a key line keeps the mark as part of its key.
   EXPECT_NE(parse(root, "\xEF\xBB\xBF[Log]\n"), "");
   ConfigSection root2;
   EXPECT_EQ(parse(root2, "\xEF\xBB\xBFKey=1\n"), "");
   EXPECT_NE(root2.FindKey("\xEF\xBB\xBFKey"), nullptr);
}

TEST(ConfigParser, ToleratesBinaryAndEndsWithoutNewline)
{
   ConfigSection root;
   // The length arguments here and below keep the NUL byte, which a plain const char* constructor
   // would stop at.
   std::string text("[S]\nk = a", 9);
   text += std::string("\0b\n", 3);
   text += "last = z";   // no final line feed
   // A final line without a line feed is still parsed.
   EXPECT_EQ(parse(root, text), "");
   ConfigValues v = valuesOf(root, "[S]", "k");
   ASSERT_EQ(v.size(), 1u);
   EXPECT_EQ(v[0], std::string("a\0b", 3));
   EXPECT_EQ(valuesOf(root, "[S]", "last"), ConfigValues{"z"});
}

// Serves its text, then fails every further read as a failing disk or a
// directory does.
class FailingReadBuf : public std::streambuf
{
 public:
   // setg exposes the whole text as the get area; once it is consumed, the next read reaches
   // underflow().
   explicit FailingReadBuf(std::string text) : text_(std::move(text))
   {
      setg(text_.data(), text_.data(), text_.data() + text_.size());
   }

 protected:
   // Throwing instead of returning eof stands in for a read failure; with the default exception
   // mask, istream catches it and sets badbit.
   int_type underflow() override { throw std::runtime_error("read error"); }

 private:
   std::string text_;
};

TEST(ConfigParser, ReadErrorEndsTheInput)
{
   // Mid-line and at a line start: parsing ends with what was read instead
   // of reading again for ever.
   for (const char* text : {"[S]\nk = 1\nm = 2", "[S]\nk = 1\n"})
   {
      FailingReadBuf buf(text);
      std::istream in(&buf);
      ConfigSection root;
      testing::internal::CaptureStdout();
      // Capture is ended on the next line whether or not this check fails.
      EXPECT_NO_THROW(root.Parse(in)) << text;
      testing::internal::GetCapturedStdout();
      EXPECT_EQ(valuesOf(root, "[S]", "k"), ConfigValues{"1"}) << text;
   }
}

TEST(ConfigSectionLookup, FindSectionPaths)
{
   ConfigSection root;
   // Lookup forms checked: a relative child, "" for the section itself, "[" for the root, "[Log]"
   // as absolute from anywhere, and "[Log]x" as Log/x.
   ASSERT_EQ(parse(root, "[Log]\n[Log/x]\n[Bridge/office]\n"), "");
   ConfigSection* bridge = root.FindSection("Bridge");
   ASSERT_NE(bridge, nullptr);
   EXPECT_EQ(bridge->FindSection("office"), root.FindSection("[Bridge/office]"));
   EXPECT_EQ(bridge->FindSection(""), bridge);
   EXPECT_EQ(bridge->FindSection("["), &root);
   EXPECT_EQ(bridge->FindSection("[Log]"), root.FindSection("Log"));
   EXPECT_EQ(root.FindSection("[Log]x"), root.FindSection("Log/x"));
   // An empty piece resolves to the current section, so this lands on Log itself, not Log/x.
   EXPECT_EQ(root.FindSection("Log//x"), root.FindSection("Log"));
   // Names are case-sensitive, and relative names are searched only below the section asked.
   EXPECT_EQ(root.FindSection("log"), nullptr);
   EXPECT_EQ(bridge->FindSection("Log"), nullptr);
   EXPECT_EQ(&root.GetOrCreateSection(""), &root);

   std::vector<std::string> names{"kept"};
   // ChildNames appends to what is already there, in sorted order.
   root.ChildNames(names);
   EXPECT_EQ(names, (std::vector<std::string>{"kept", "Bridge", "Log"}));
}

TEST(ConfigSectionLookup, ChildNamesAreByteOrdered)
{
   ConfigSection root;
   ASSERT_EQ(parse(root, "[Bridge/b]\n[Bridge/a]\n[Bridge/B]\n[Bridge/\xC3\xA9]\n[Bridge/_]\n"), "");
   std::vector<std::string> names;
   root.FindSection("Bridge")->ChildNames(names);
   // Byte order: 'B' (0x42) < '_' (0x5F) < 'a' < 'b' < 0xC3, the first byte of the two-byte name.
   EXPECT_EQ(names, (std::vector<std::string>{"B", "_", "a", "b", "\xC3\xA9"}));
}

TEST(ConfigGetters, TextAndInt)
{
   EXPECT_EQ(zuvt::ConfigValueAsText({}), "");
   // An empty list yields a reference to the shared emptyConfigValue, never to a temporary, so the
   // caller may keep it.
   EXPECT_EQ(&zuvt::ConfigValueAsText({}), &zuvt::emptyConfigValue);
   EXPECT_EQ(zuvt::ConfigValueAsText({"a", "b"}), "a");

   // Parsing stops at the first non-digit, "0x10" gives 0, and "010" is decimal 10. 4294972356
   // would wrap to 5060 in 32 bits, but it clamps to INT32_MAX instead.
   const std::pair<const char*, std::int32_t> ints[] = {
      {"12abc", 12}, {"abc", 0}, {" -7", -7}, {"+5", 5}, {"0x10", 0}, {"010", 10}, {"", 0},
      // Beyond 32 bits: the limit, never a wrapped value.
      {"4294972356", 2147483647}, {"2147483648", 2147483647}, {"-2147483649", -2147483647 - 1},
      {"99999999999999999999999", 2147483647},
   };
   for (const auto& [text, expected] : ints)
      EXPECT_EQ(zuvt::ConfigValueAsInt({text}), expected) << text;
   EXPECT_EQ(zuvt::ConfigValueAsInt({}), 0);
}

TEST(ConfigGetters, NumbersInBothForms)
{
   constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
   // Decimal reads only base 10, while Base0 reads 0x as hex and a leading 0 as octal: "037" gives
   // 37 against 31, and "08" stops at the 8, giving 0. Overflow clamps, here to -kMax rather than
   // the minimum. nullopt means no digit was found at all, even after a sign.
   const struct
   {
      const char* text;
      std::optional<std::int64_t> decimal;
      std::optional<std::int64_t> base0;
   } rows[] = {
      {"31", 31, 31},
      {"0x1F", 0, 31},
      {"0X1f", 0, 31},
      {"037", 37, 31},
      {"08", 8, 0},
      {"0x", 0, 0},
      {" +5z", 5, 5},
      {"-1", -1, -1},
      {"99999999999", 99999999999, 99999999999},
      {"99999999999999999999999", kMax, kMax},
      {"-0xFFFFFFFFFFFFFFFFFF", 0, -kMax},
      {"", std::nullopt, std::nullopt},
      {"abc", std::nullopt, std::nullopt},
      {"-", std::nullopt, std::nullopt},
      {"- 5", std::nullopt, std::nullopt},
   };
   for (const auto& row : rows)
   {
      EXPECT_EQ(zuvt::ParseConfigNumber(row.text), row.decimal) << row.text;
      EXPECT_EQ(zuvt::ParseConfigNumber(row.text, zuvt::NumberForm::Base0), row.base0) << row.text;
   }
}

// A number its reader can't use is replaced by the reader's fallback, with
// one line that names the key, its section, the value as written and the
// number used; an absent key takes the fallback silently.
TEST(ConfigGetters, NumberOutsideItsRangeFallsBackWithOneLine)
{
   ConfigSection root;
   ASSERT_EQ(parse(root, "[S/t]\nwide=70000\nnone=\nhole=0\ntext=\"1\x1b[2J\"\nok=5\n"), "");
   const ConfigSection& section = *root.FindSection("[S/t]");
   // With the third field true, an empty value reads as 0 without a warning, and 0 is allowed even
   // below the minimum; the logged range then starts at 0.
   const zuvt::NumberRange port{1, 65535, true};
   zuvt::test::BridgeLogCapture log(zuvt::log::kWarning);
   EXPECT_EQ(zuvt::ConfigNumber(section, "absent", 9, port), 9);
   EXPECT_EQ(zuvt::ConfigNumber(section, "ok", 9, port), 5);
   EXPECT_EQ(zuvt::ConfigNumber(section, "none", 9, port), 0);
   EXPECT_TRUE(log.lines().empty());

   EXPECT_EQ(zuvt::ConfigNumber(section, "wide", 9, port), 9);
   // With the flag false, empty and 0 are each refused, with their own reason.
   EXPECT_EQ(zuvt::ConfigNumber(section, "none", 9, {1, 10, false}), 9);
   EXPECT_EQ(zuvt::ConfigNumber(section, "hole", 9, {-10, 10, false}), 9);
   // Bytes that are not printable are shown escaped, never raw.
   EXPECT_EQ(zuvt::ConfigNumber(section, "text", 9, {2, 10, false}), 9);
   const std::vector<std::string> expected = {
      "Unusable value for wide in [S/t]: \"70000\" (outside 0..65535); using 9",
      "Unusable value for none in [S/t]: \"\" (empty); using 9",
      "Unusable value for hole in [S/t]: \"0\" (0 is not usable); using 9",
      "Unusable value for text in [S/t]: \"1\\x1b[2J\" (outside 2..10); using 9",
   };
   std::vector<std::string> lines;
   for (const auto& line : log.lines())
   {
      EXPECT_EQ(line.level, zuvt::log::kWarning);
      // Only the text from "Unusable" on is compared, dropping whatever prefix the logger adds.
      lines.push_back(line.text.substr(line.text.find("Unusable")));
   }
   EXPECT_EQ(lines, expected);
}

TEST(ConfigGetters, SplitString)
{
   std::vector<std::string> out{"stale"};
   // Inner empty pieces are kept, but the trailing one is not, and out is replaced; the count
   // matches out's size.
   EXPECT_EQ(zuvt::SplitString(out, "a//b/", "/", true), 3u);
   EXPECT_EQ(out, (std::vector<std::string>{"a", "", "b"}));
   // With false, empty pieces such as the leading one are dropped.
   EXPECT_EQ(zuvt::SplitString(out, "/a//b", "/", false), 2u);
   EXPECT_EQ(out, (std::vector<std::string>{"a", "b"}));
   EXPECT_EQ(zuvt::SplitString(out, "", "/", true), 0u);
   EXPECT_EQ(zuvt::SplitString(out, "/", "/", true), 1u);
   EXPECT_EQ(out, (std::vector<std::string>{""}));
   // Each character of the delimiter string splits on its own.
   EXPECT_EQ(zuvt::SplitString(out, "a,b;c", ",;", false), 3u);
}
}
