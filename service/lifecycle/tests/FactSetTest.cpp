/*
 * Pins down the text form of reported facts: how a value is escaped, how name and value pairs
 * become a GET query or a POST body, and how the set's storage grows. Values pass through
 * UrlEncode on their way into the query or body, while names go out as given. Whole strings are
 * compared, so a changed separator, order or escape shows up as a mismatch.
 */
#include "service/lifecycle/FactSet.h"

#include <gtest/gtest.h>

namespace {

TEST(UrlEncode, EncodesEachUnitAsTheServiceDecodesIt) {
    struct Case {
        std::u16string value;
        std::u16string encoded;
    };
    const Case cases[] = {
        {u"", u""},
        {u"AZaz09-._~", u"AZaz09-._~"},
        {u"a b", u"a+b"},
        {u"&", u"%26"},
        {u"+", u"%2B"},
        {u"/=?", u"%2F%3D%3F"},
        // A Latin-1 unit is written as itself, not as its UTF-8 bytes.
        {u"\u00E9\u00FC", u"%E9%FC"},
        {u"\u20AC", u"%u20AC"},
        {u"\u0100", u"%u0100"},
        // A character outside the basic plane goes as its two surrogates.
        {u"\U0001F600", u"%uD83D%uDE00"},
        {std::u16string(1, u'\0') + u"\x7F", u"%00%7F"},
    };
    for (const Case& c : cases) {
        CStringW out;
        ASSERT_EQ(UrlEncode(CStringW(c.value), out), S_OK);
        EXPECT_EQ(out.Str(), c.encoded);
        // The length function must agree with the encoder: the one unit U+20AC becomes the six
        // units of %u20AC.
        EXPECT_EQ(UrlEncodedLength(CStringW(c.value)), c.encoded.size());
    }
}

TEST(FactSet, BuildsQueriesAndBodies) {
    CFactSet set;
    ASSERT_EQ(set.Add(u"HBVER", u"5.1"), S_OK);
    // The name holds both separators and is expected unchanged below; only the value is encoded,
    // from "x y" to "x+y".
    ASSERT_EQ(set.Add(u"a&b=c", u"x y"), S_OK);

    struct Case {
        const WCHAR* verb;
        const WCHAR* url;
        HRESULT result;
        std::u16string requestUrl;
        std::string body;
    };
    const Case cases[] = {
        {u"GET", u"/lc/report", S_OK, u"/lc/report?HBVER=5.1&a&b=c=x+y", ""},
        {u"get", u"/lc?x=1", S_OK, u"/lc?x=1?HBVER=5.1&a&b=c=x+y", ""},
        {u"POST", u"/lc/report", S_OK, u"/lc/report", "HBVER=5.1&a&b=c=x+y"},
        {u"Post", u"/lc/report", S_OK, u"/lc/report", "HBVER=5.1&a&b=c=x+y"},
        {u"PUT", u"/lc/report", E_INVALIDARG, u"", ""},
        {u"", u"/lc/report", E_INVALIDARG, u"", ""},
    };
    for (const Case& c : cases) {
        // Both outputs start with old text, so a refused verb must empty them and a GET must empty
        // the body.
        CStringW requestUrl(u"stale");
        CStringA body("stale");
        EXPECT_EQ(set.BuildRequest(c.verb, c.url, requestUrl, body), c.result);
        EXPECT_EQ(requestUrl.Str(), c.requestUrl);
        EXPECT_EQ(body.Str(), c.body);
    }
}

TEST(FactSet, EmptySetSendsTheUrlAloneAndNoBody) {
    CFactSet set;
    for (const WCHAR* verb : {u"GET", u"POST"}) {
        CStringW requestUrl;
        CStringA body("stale");
        EXPECT_EQ(set.BuildRequest(verb, u"/lc", requestUrl, body), S_OK);
        EXPECT_EQ(requestUrl.Str(), u"/lc");
        EXPECT_TRUE(body.IsEmpty());
    }
}

TEST(FactSet, GrowsBySixteenAndKeepsTheOrder) {
    CFactSet set;
    for (int i = 0; i < 17; ++i) {
        ASSERT_EQ(set.Add(CStringW(std::u16string(1, char16_t(u'a' + i))), u"v"), S_OK);
        // Room for 16 comes with the first pair and lasts through i = 15; the 17th pair raises it
        // to 32.
        EXPECT_EQ(set.Capacity(), i < 16 ? 16u : 32u);
    }
    ASSERT_EQ(set.Count(), 17);
    for (int i = 0; i < 17; ++i) {
        EXPECT_EQ(set.Name(i).Str(), std::u16string(1, char16_t(u'a' + i)));
    }
    set.Clear();
    EXPECT_EQ(set.Count(), 0);
    // Clear gives up the storage as well as the pairs.
    EXPECT_EQ(set.Capacity(), 0u);
}

TEST(FactSet, BodyIsUtf8OfTheNames) {
    CFactSet set;
    ASSERT_EQ(set.Add(u"n\u00E9", u"\u00E9"), S_OK);
    CStringW requestUrl;
    CStringA body;
    ASSERT_EQ(set.BuildRequest(u"POST", u"/", requestUrl, body), S_OK);
    // The name's U+00E9 goes as the UTF-8 bytes C3 A9, while the same character in the value is
    // already the ASCII text %E9.
    EXPECT_EQ(body.Str(), "n\xC3\xA9=%E9");
}

}  // namespace
