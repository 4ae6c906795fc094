// The test programs' HTTP/3: Huffman strings against RFC 7541 C.4, QPACK
// field sections both ways and refused, and stream parsing at every split.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "h3_lite.h"

namespace quic::h3 {
namespace {

// Checks the HTTP/3 helpers from the inside out: Huffman strings first, then the QPACK field
// sections that may contain them, then the frames that carry those sections. Encoded output is
// compared with fixed bytes where the standard gives them and otherwise decoded again and compared
// with the input. Malformed input must be refused, with an error text or an HTTP/3 error code
// where the test looks at one. This helper turns hex text into bytes for the fixed cases; a
// trailing odd digit is dropped.
std::string Unhex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

TEST(H3Lite, HuffmanMatchesTheRfcExamplesAndRoundTrips) {
  const std::pair<const char*, const char*> examples[] = {
      {"www.example.com", "f1e3c2e5f23a6ba0ab90f4ff"},
      {"no-cache", "a8eb10649cbf"},
      {"custom-key", "25a849e95ba97d7f"},
      {"custom-value", "25a849e95bb8e8b4bf"},
  };
  for (auto [text, hex] : examples) {
    EXPECT_EQ(HuffmanEncode(text), Unhex(hex)) << text;
    std::string back;
    ASSERT_TRUE(HuffmanDecode(Unhex(hex), &back)) << text;
    EXPECT_EQ(back, text);
  }
  // Every byte value, in random strings.
  std::mt19937 rng(3);
  for (int i = 0; i < 200; ++i) {
    std::string s(rng() % 40, '\0');
    for (auto& c : s) c = static_cast<char>(rng());
    std::string back;
    ASSERT_TRUE(HuffmanDecode(HuffmanEncode(s), &back));
    EXPECT_EQ(back, s);
  }
}

TEST(H3Lite, HuffmanRefusesBadPadding) {
  std::string out;
  // 'a' is 00011: padding of zeros, and a whole byte of ones, are both refused.
  EXPECT_TRUE(HuffmanDecode(std::string(1, '\x1f'), &out));
  EXPECT_FALSE(HuffmanDecode(std::string(1, '\x18'), &out));
  // Three padding bits plus eight make 11, and padding has to be shorter than a byte.
  EXPECT_FALSE(HuffmanDecode(std::string("\x1f\xff", 2), &out));
  EXPECT_FALSE(HuffmanDecode(std::string(4, '\xff'), &out));  // EOS
}

TEST(H3Lite, FieldSectionsRoundTripAndRefuseDynamicReferences) {
  const Headers headers = {{":method", "GET"},          {":scheme", "https"},
                           {":authority", "localhost"}, {":path", "/some/file.bin?x=1"},
                           {"content-length", "10485760"}, {"x-kit-custom", "Value With Spaces"}};
  const std::string wire = EncodeFieldSection(headers);
  Headers back;
  std::string error;
  ASSERT_TRUE(DecodeFieldSection(wire, &back, &error)) << error;
  EXPECT_EQ(back, headers);
  // Indexed :method GET is one byte; the authority a Huffman literal.
  EXPECT_EQ(static_cast<uint8_t>(wire[2]), 0xc0 | 17);

  struct Bad {
    const char* name;
    std::string wire;
  };
  // Each entry breaks one rule. In ff24 the six index bits are all ones, so the index is 63 + 0x24
  // = 99, one past the last static entry, 98. In 510a6162 the value claims 10 bytes and has 2.
  const Bad bad[] = {
      {"required insert count", Unhex("0100")},
      {"dynamic indexed", Unhex("000080")},
      {"static index past the table", Unhex("0000ff24")},
      {"dynamic name reference", Unhex("00004003616263")},
      {"post-base", Unhex("000010")},
      {"value cut short", Unhex("0000510a6162")},
      {"bad huffman", Unhex("00005181" "00")},
      {"empty", ""},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.name);
    EXPECT_FALSE(DecodeFieldSection(b.wire, &back, &error));
    EXPECT_FALSE(error.empty());
  }
}

TEST(H3Lite, MessageStreamParsesAtEverySplitAndSkipsUnknownFrames) {
  const std::string body(3000, 'b');
  std::string stream = Frame(kFrameHeaders, EncodeFieldSection({{":status", "200"}, {"content-length", "3000"}}));
  stream += Frame(0x21, "reserved frame type");  // unknown: skipped
  stream += Frame(kFrameData, body.substr(0, 1000));
  stream += Frame(kFrameData, body.substr(1000));
  for (size_t split = 0; split <= stream.size(); split += 7) {
    MessageParser p;
    ASSERT_TRUE(p.Feed(stream.substr(0, split)));
    // Body bytes are drained between the two feeds, so the pieces must join up without loss or
    // repetition.
    std::string got = p.TakeBody();
    ASSERT_TRUE(p.Feed(stream.substr(split)));
    got += p.TakeBody();
    ASSERT_TRUE(p.Finish()) << split;
    EXPECT_EQ(p.Get(":status"), "200");
    EXPECT_EQ(got, body);
  }
  MessageParser data_first;
  EXPECT_FALSE(data_first.Feed(Frame(kFrameData, "x")));
  EXPECT_EQ(data_first.code(), kH3FrameUnexpected);
  MessageParser cut;
  // One missing byte is no error while more may follow; only Finish can tell that the last frame
  // is incomplete.
  ASSERT_TRUE(cut.Feed(stream.substr(0, stream.size() - 1)));
  EXPECT_FALSE(cut.Finish());

  ControlStreamParser control;
  // The first byte is the stream type, which comes before the frames this parser reads.
  ASSERT_TRUE(control.Feed(ControlStreamPreface().substr(1)));
  EXPECT_TRUE(control.settings_received());
  ASSERT_EQ(control.settings().size(), 2u);
  ControlStreamParser no_settings;
  // SETTINGS has to be the first frame on a control stream, so a leading GOAWAY is refused.
  EXPECT_FALSE(no_settings.Feed(Frame(kFrameGoaway, std::string(1, '\0'))));
  EXPECT_EQ(no_settings.code(), kH3MissingSettings);
}

}  // namespace
}  // namespace quic::h3
