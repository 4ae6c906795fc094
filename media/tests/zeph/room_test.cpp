// The room framing and the room server, spoken to directly.
#include <gtest/gtest.h>

#include "RoomWire.h"
#include "zeph_test_util.h"

using namespace zephroom;
using zephtest::RawMember;
using zephtest::Room;

namespace {

// Tests the room framing on its own and then a running room server over loopback sockets. The
// framing tests encode messages, feed whole, cut and damaged bytes to Decode, and tell its three
// answers apart: 1 for a whole message, 0 for more bytes needed, -1 for refused. The server test
// drives raw members through one scripted conversation, and each Next call takes one message off
// that member's stream, so the order of the reads is part of what is checked.
std::string Framed(const Msg& m, bool toMember) {
  std::string out;
  EXPECT_TRUE(Encode(m, toMember, &out));
  return out;
}

// Lays a number out low byte first, as the length prefix of a message: Le32(9) gives the bytes 09
// 00 00 00.
std::string Le32(uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; i++) s[size_t(i)] = char((v >> (8 * i)) & 0xff);
  return s;
}

}  // namespace

TEST(ZephRoomWire, RoundTripsEveryKindAndWaitsForWholeMessages) {
  const std::vector<std::pair<Msg, bool>> cases = {
      {Make(KIND_JOIN, {"room-1", "u1"}), false},
      {Make(KIND_JOINED, {"room-1", "u1"}), true},
      {Make(KIND_OFFLINE, {"u2"}, {3}), true},
      {Make(KIND_COMMAND, {"u2"}, {}, std::string("\0\1\2x", 4)), false},
      {Make(KIND_ERROR, {"bad"}, {-7}), true},
      {Make(KIND_REMOTE_BITRATE, {"u2"}, {4, 4000000000LL}), true},
      {Make(KIND_VIDEO, {}, {1}, "frame"), false},
  };
  for (auto& [msg, toMember] : cases) {
    std::string bytes = Framed(msg, toMember);
    Msg got;
    size_t used = 0;
    // Each proper prefix, the empty one included, must answer 0. An answer of -1 here would make a
    // reader drop a connection whose message had merely arrived in pieces.
    for (size_t cut = 0; cut < bytes.size(); cut++)
      ASSERT_EQ(Decode(reinterpret_cast<const uint8_t*>(bytes.data()), cut, toMember, &got, &used), 0)
          << int(msg.kind) << " cut at " << cut;
    // Bytes of a following message must stay in the buffer, so used has to stop before the eight
    // added here.
    bytes += "trailing";
    ASSERT_EQ(Decode(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), toMember, &got, &used), 1);
    EXPECT_EQ(used, bytes.size() - 8);
    EXPECT_EQ(got.kind, msg.kind);
    EXPECT_EQ(got.texts, msg.texts);
    EXPECT_EQ(got.numbers, msg.numbers);
    EXPECT_EQ(got.payload, msg.payload);
  }
}

TEST(ZephRoomWire, RefusesMalformedMessages) {
  std::string join = Framed(Make(KIND_JOIN, {"r", "u"}), false);
  // Drops the four length bytes, so the cases below can put a false length in front of a real body
  // or damage the body behind a matching one.
  std::string body = join.substr(4);
  // The declared lengths are chosen so that a fault, not a lack of bytes, decides the answer. In
  // the long text case the two length bytes after the kind become ff 00, which is 255 and far more
  // than the body holds.
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"zero length", Le32(0)},
      {"length beyond the limit", Le32(uint32_t(kMaxBody + 1)) + "\x01"},
      {"unknown kind", Le32(1) + "\x63"},
      {"kind of the other direction", Le32(1) + "\x02"},
      {"text longer than the body", Le32(uint32_t(body.size())) + body.substr(0, 1) + std::string("\xff\x00", 2) + body.substr(3)},
      {"bytes left after the fields", Le32(uint32_t(body.size() + 1)) + body + "x"},
      {"fields cut short", Le32(3) + body.substr(0, 3)},
      {"payload longer than the body", Le32(9) + std::string("\x07\x00\x00\x10\x00\x00\x00\x00\x01", 9)},
  };
  for (auto& c : cases) {
    Msg got;
    size_t used = 0;
    EXPECT_EQ(Decode(reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size(), false, &got, &used), -1)
        << c.name;
  }
  // A message that breaks its schema is not sent at all.
  std::string out;
  // Three refusals: a text missing, a negative number, and a text one character over kMaxText.
  EXPECT_FALSE(Encode(Make(KIND_JOIN, {"only-room"}), false, &out));
  EXPECT_FALSE(Encode(Make(KIND_LOCAL_BITRATE, {}, {1, -1}), true, &out));
  EXPECT_FALSE(Encode(Make(KIND_JOIN, {std::string(kMaxText + 1, 'r'), "u"}), false, &out));
  // A refused Encode must leave nothing behind, or half a message could be sent with the next one.
  EXPECT_TRUE(out.empty());
}

TEST(ZephRoomServer, RelaysJoinsLeavesAndCommandsWithTheSender) {
  Room room;
  ASSERT_TRUE(room.Start());
  RawMember a, b;
  ASSERT_TRUE(a.Connect(room.port));
  ASSERT_TRUE(b.Connect(room.port));
  Msg m;
  ASSERT_TRUE(a.Send(Make(KIND_JOIN, {"r1", "alice"})));
  ASSERT_TRUE(a.Next(&m));
  EXPECT_EQ(m.kind, KIND_JOINED);
  EXPECT_EQ(m.texts, (std::vector<std::string>{"r1", "alice"}));
  // The server also reports the join on its standard output; WaitFor skips other lines until this
  // one.
  ASSERT_TRUE(room.child.WaitFor("joined r1 alice"));

  ASSERT_TRUE(b.Send(Make(KIND_JOIN, {"r1", "bob"})));
  ASSERT_TRUE(b.Next(&m));
  EXPECT_EQ(m.kind, KIND_JOINED);
  ASSERT_TRUE(b.Next(&m));  // the member already there
  EXPECT_EQ(m.kind, KIND_ONLINE);
  EXPECT_EQ(m.texts[0], "alice");
  ASSERT_TRUE(a.Next(&m));
  EXPECT_EQ(m.kind, KIND_ONLINE);
  EXPECT_EQ(m.texts[0], "bob");

  // A second member under a taken id is turned away.
  RawMember dup;
  ASSERT_TRUE(dup.Connect(room.port));
  ASSERT_TRUE(dup.Send(Make(KIND_JOIN, {"r1", "bob"})));
  ASSERT_TRUE(dup.Next(&m));
  EXPECT_EQ(m.kind, KIND_ERROR);
  EXPECT_FALSE(dup.Next(&m, 2000));

  // The text names the receiver on the way in and the sender on the way out: alice sends to "bob",
  // and bob reads "alice".
  ASSERT_TRUE(a.Send(Make(KIND_COMMAND, {"bob"}, {}, "hello")));
  ASSERT_TRUE(b.Next(&m));
  EXPECT_EQ(m.kind, KIND_COMMAND);
  EXPECT_EQ(m.texts[0], "alice");
  EXPECT_EQ(m.payload, "hello");

  // Injected events reach the member named.
  ASSERT_TRUE(room.child.Write("warning bob 12 link is slow\nremotebitrate bob alice 4 500\n"));
  ASSERT_TRUE(b.Next(&m));
  EXPECT_EQ(m.kind, KIND_WARNING);
  EXPECT_EQ(m.numbers[0], 12);
  EXPECT_EQ(m.texts[0], "link is slow");
  ASSERT_TRUE(b.Next(&m));
  EXPECT_EQ(m.kind, KIND_REMOTE_BITRATE);
  EXPECT_EQ(m.numbers, (std::vector<int64_t>{4, 500}));

  ASSERT_TRUE(a.Send(Make(KIND_LEAVE)));
  ASSERT_TRUE(a.Next(&m));
  EXPECT_EQ(m.kind, KIND_LEFT);
  EXPECT_FALSE(a.Next(&m, 2000));  // the room closes a member that left
  ASSERT_TRUE(b.Next(&m));
  EXPECT_EQ(m.kind, KIND_OFFLINE);
  EXPECT_EQ(m.texts[0], "alice");

  // A member that sends garbage is dropped; the others hear it go.
  ASSERT_TRUE(a.Connect(room.port));
  ASSERT_TRUE(a.Send(Make(KIND_JOIN, {"r1", "carol"})));
  ASSERT_TRUE(a.Next(&m));
  ASSERT_TRUE(b.Next(&m));
  EXPECT_EQ(m.kind, KIND_ONLINE);
  // A complete message of one byte with an unknown kind, which Decode refuses with -1 instead of
  // waiting for more.
  ASSERT_TRUE(a.SendRaw(Le32(1) + "\x63"));
  ASSERT_TRUE(b.Next(&m));
  EXPECT_EQ(m.kind, KIND_OFFLINE);
  EXPECT_EQ(m.texts[0], "carol");

  // The end of its standard input is what tells the server to finish. Wait would give -1 if it had
  // to be killed.
  room.child.CloseInput();
  EXPECT_EQ(room.child.Wait(), 0);
}
