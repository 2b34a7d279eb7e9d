// The one reading of a pattern: what it reads, what it refuses, and byte
// sets held to the library itself, since every analysis trusts them.
#include "fastpath/patterntree.h"

#include <gtest/gtest.h>

#include <string>

#include "classbytes.h"
#include "classgrammar.h"
#include "counting/regexbackend.h"

namespace {

using kind = pst::patternnode::kind;

// One pattern that matches a single byte. With exact true, the tree's byte set must equal the
// library's; with false, the set only has to hold every byte the library matches, so extra bytes
// in it pass.
struct bytesrow {
    const char* pattern;
    bool exact;
};

// The set the tree holds against what the library matches, byte by byte.
void expectlibrarys(const pst::regexholder& re, const bytesrow& r) {
    // The tree's set comes from classgrammar::treebytes. If the tree does not read the pattern,
    // the ASSERT returns from this helper only, and the calling test goes on to the next row.
    pst::byteset set;
    ASSERT_TRUE(classgrammar::treebytes(r.pattern, set)) << r.pattern;
    pst::regexmatcher m(*re, size_t{1} << 20);
    for (unsigned b = 0; b < 256; ++b) {
        const std::string text(1, static_cast<char>(b));
        size_t s = 0, e = 0;
        // A byte counts as matched only when tryat gives a result of zero or more and the match
        // ends at offset 1, so it took the whole one-byte text. For example, on byte 65 ('A'), \d
        // fails and \w matches. A pattern that matches only the empty string there leaves the byte
        // unmatched.
        const bool matches = m.tryat(text, 0, 1'000'000, s, e) >= 0 && e == 1;
        if (r.exact) {
            EXPECT_EQ(set.test(b), matches) << r.pattern << " on byte " << b;
        } else if (matches) {
            EXPECT_TRUE(set.test(b)) << r.pattern << " on byte " << b;
        }
    }
}

// Each row is compiled with no watch before the comparison. The ASSERT on the compile result ends
// the whole test at the first pattern the library refuses.
TEST(patterntree, itsBytesAreTheLibrarys) {
    const bytesrow rows[] = {
        {R"(\d)", true},
        {R"(\D)", true},
        {R"(\w)", true},
        {R"(\W)", true},
        {R"(\s)", true},
        {R"(\S)", true},
        {R"(.)", true},
        {R"([^>])", true},
        {R"([]x])", true},
        {R"([^]x])", true},
        {R"([a-f\d_])", true},
        {R"([\x41-\x5a])", true},
        {R"([\b])", true},
        {R"([\0-\37])", true},
        {R"([\101-\132])", true},
        {R"(\060)", true},
        {R"(\0)", true},
        {R"(\cA)", true},
        {R"(\c[)", true},
        {R"(\x{7f})", true},
        {R"(\xff)", true},
        {R"([[:alpha:]])", true},
        {R"([[:digit:]])", true},
        {R"([[:alnum:]])", true},
        {R"([[:lower:]])", true},
        {R"([[:upper:]])", true},
        {R"([[:xdigit:]])", true},
        {R"([[:space:]])", true},
        {R"([[:blank:]])", true},
        {R"([[:cntrl:]])", true},
        {R"([[:graph:]])", true},
        {R"([[:print:]])", true},
        {R"([[:punct:]])", true},
        {R"([[:word:]])", true},
        {R"([[:ascii:]])", true},
        {R"([[:^alpha:]x])", true},
        {R"([^[:space:]])", true},
        {R"(\Q*\E)", true},
        {R"((?i)q)", true},
        {R"((?i)[[:upper:]])", true},
        {R"((?i)[^a])", true},
        {R"((?i)\cA)", true},
        {R"((?i)[^[:^upper:]])", true},
        {R"((?i)[^[:^lower:]B-Z])", true},
        {R"((?i:[^[:upper:]]))", true},
        {R"((?i)(?-i)[^[:^upper:]])", true},
    };
    for (const bytesrow& r : rows) {
        const pst::regexholder re = pst::compileregex(r.pattern, pst::watch::none);
        ASSERT_TRUE(re) << r.pattern;
        expectlibrarys(re, r);
    }
    // PCRE2 refuses a range from a class escape; the classic library takes
    // its hyphen as a member.
    const bytesrow hyphen{R"([\d-z])", true};
    // The hyphen row is compared only when it compiles, so the test passes whichever library
    // compileregex is built on.
    if (const pst::regexholder re = pst::compileregex(hyphen.pattern, pst::watch::none))
        expectlibrarys(re, hyphen);
}

// Patterns with verbs, conditionals, branch resets, extended mode, callouts, property escapes,
// code points above 0xff, collating elements, unknown POSIX names, malformed repeats or an
// unclosed group must come back unread. For read patterns, references is set by back-references
// and by subroutine or recursion calls, resets by \K, and options by an inline option setting;
// named groups alone set none of them.
TEST(patterntree, readsWhatTheAnalysesKnowAndRefusesTheRest) {
    struct row {
        const char* pattern;
        bool read, references, resets, options;
    };
    const row rows[] = {
        {R"(cheap|free)", true, false, false, false},
        {R"(\Qa(b\E+c)", true, false, false, false},
        {R"(a\Eb)", true, false, false, false},
        {R"((?#note)x)", true, false, false, false},
        {R"((?>a+)b(?<n>c)(?'m'd)(?P<o>e))", true, false, false, false},
        {R"((?=a)(?!b)(?<=c)(?<!d)e)", true, false, false, false},
        {R"(a\Kb)", true, false, true, false},
        {R"((?i)a)", true, false, false, true},
        {R"((?-i)a(?s:b)(?m)c)", true, false, false, true},
        {R"((a)\1)", true, true, false, false},
        {R"((a)\12)", true, true, false, false},
        {R"((?<n>a)\k<n>\k'n'\k{n}\g{n}\g1\g{-1}\g-1)", true, true, false, false},
        {R"((?<n>a)(?P=n)(?P>n)(?&n)(?R)(?1)(?+1)(?-1))", true, true, false, false},
        {R"((*UTF8)x)", false, false, false, false},
        {R"((?(1)a|b))", false, false, false, false},
        {R"((?|a|b))", false, false, false, false},
        {R"((?x) a b)", false, false, false, false},
        {R"((?C1)a)", false, false, false, false},
        {R"(\p{L})", false, false, false, false},
        {R"(\R)", false, false, false, false},
        {R"(\x{100})", false, false, false, false},
        {R"([[.a.]])", false, false, false, false},
        {R"([[:nothing:]])", false, false, false, false},
        {R"(a{2)", false, false, false, false},
        {R"(a**)", false, false, false, false},
        {R"(^*)", false, false, false, false},
        {R"((a)", false, false, false, false},
    };
    for (const row& r : rows) {
        const pst::patterntree t = pst::readpattern(r.pattern);
        EXPECT_EQ(t.read, r.read) << r.pattern;
        // The flags of an unread tree are not compared.
        if (!t.read) continue;
        EXPECT_EQ(t.references, r.references) << r.pattern;
        EXPECT_EQ(t.resets, r.resets) << r.pattern;
        EXPECT_EQ(t.options, r.options) << r.pattern;
    }
}

TEST(patterntree, repeatsAndGroupsAsTheLibraryNestsThem) {
    const pst::patterntree t = pst::readpattern(R"(a{2,5}+(?:b|c)*\Qxy\E?)");
    ASSERT_TRUE(t.read);
    // The root's kids are the top-level alternatives. With no top-level |, there is one, and its
    // kids form the sequence.
    ASSERT_EQ(t.root.kids.size(), 1u);
    const auto& seq = t.root.kids[0].kids;
    // The four nodes are: 'a' with min 2, max 5 and possessive; the b|c group, repeated without
    // bound; then x and y as separate byte nodes, of which only y carries the ?.
    ASSERT_EQ(seq.size(), 4u);
    EXPECT_EQ(seq[0].k, kind::bytes);
    EXPECT_EQ(seq[0].min, 2u);
    EXPECT_EQ(seq[0].max, 5u);
    EXPECT_TRUE(seq[0].possessive);
    EXPECT_EQ(seq[1].k, kind::alt);
    EXPECT_EQ(seq[1].kids.size(), 2u);
    EXPECT_EQ(seq[1].max, pst::unboundedrepeat);
    EXPECT_FALSE(seq[1].possessive);
    // The repeat after quoted bytes is the last byte's.
    EXPECT_EQ(seq[2].max, 1u);
    EXPECT_TRUE(seq[2].set.test('x'));
    EXPECT_EQ(seq[3].min, 0u);
    EXPECT_TRUE(seq[3].set.test('y'));
    // An option holds from where it stands to the end of its group, the
    // alternatives after it included, and no further.
    const pst::patterntree late = pst::readpattern("ab(?i)c|d(?:(?-i)e)f");
    ASSERT_TRUE(late.read);
    EXPECT_TRUE(late.caseless);
    const auto& first = late.root.kids[0].kids;
    EXPECT_FALSE(first[0].set.test('A'));
    EXPECT_TRUE(first[2].set.test('C'));
    const auto& second = late.root.kids[1].kids;
    EXPECT_TRUE(second[0].set.test('D'));
    // second[1] is the group, its kids[0] the group's one alternative, and kids[0] of that the e
    // node.
    EXPECT_FALSE(second[1].kids[0].kids[0].set.test('E'));
    EXPECT_TRUE(second[2].set.test('F'));
}

// Every class of up to two parts, and of three from a smaller set, under
// every way of setting the options, plain and upper-cased as the capitals
// pass has it: wherever the library compiles it and the tree reads it, the
// tree's bytes are exactly the library's.
TEST(patterntree, everyClassOfTheGrammarIsTheLibrarys) {
    // The lists hold every member alone and every ordered pair of members. Triples come only from
    // the ten entries of few, which gives 10 × 10 × 10 = 1000 of them instead of the cube of the
    // whole grammar.
    const std::vector<std::string> parts = classgrammar::members();
    std::vector<std::vector<std::string>> lists;
    for (const std::string& a : parts) {
        lists.push_back({a});
        for (const std::string& b : parts) lists.push_back({a, b});
    }
    const std::vector<std::string> few = {"a",         "Q",          "-",          "\\d", "Z-a",
                                          "[:upper:]", "[:^lower:]", "[:^alpha:]", "\\W", "\\x41"};
    for (const std::string& a : few)
        for (const std::string& b : few)
            for (const std::string& c : few) lists.push_back({a, b, c});
    int compared = 0, refused = 0, compiled = 0;
    // Each list becomes a plain and a negated class between the context's before and after text,
    // and each such pattern is tried both as written and upper-cased.
    for (const classgrammar::context& where : classgrammar::contexts()) {
        for (const auto& list : lists) {
            for (const bool negated : {false, true}) {
                std::string plain(where.before);
                plain.append(classgrammar::classof(negated, list)).append(where.after);
                for (const std::string& p : {plain, classgrammar::uppercased(plain)}) {
                    pst::byteset library, tree;
                    // A pattern the library does not compile is skipped without being counted.
                    // compiled counts the rest, refused the ones the tree will not read, and
                    // compared the ones whose two sets are checked against each other.
                    if (!classgrammar::librarybytes(p, library)) continue;
                    ++compiled;
                    if (!classgrammar::treebytes(p, tree)) {
                        ++refused;
                        continue;
                    }
                    ++compared;
                    if (tree != library) {
                        // The difference lists each disagreeing byte with + when only the tree
                        // holds it and - when only the library does, as in " 65+ 97-".
                        std::string diff;
                        for (unsigned b = 0; b < 256; ++b)
                            if (tree.test(b) != library.test(b))
                                diff.append(" ")
                                    .append(std::to_string(b))
                                    .append(tree.test(b) ? "+" : "-");
                        ADD_FAILURE() << p << ": the tree differs on" << diff;
                        // Differences among the first 20 comparisons are all reported. After that,
                        // HasFailure is already true from the ADD_FAILURE above, so the first
                        // difference returns from the test.
                        if (::testing::Test::HasFailure() && compared > 20) return;
                    }
                }
            }
        }
    }
    // The tree refuses only what it does not know: a range from a class
    // escape, a POSIX class the upper-casing misnamed.
    EXPECT_GT(compared, 100000);
    // The refusal bound scales with the number of compiled patterns. With 200000 compiled, for
    // example, fewer than 10000 may be refused.
    EXPECT_LT(refused, compiled / 20);
}

}  // namespace
