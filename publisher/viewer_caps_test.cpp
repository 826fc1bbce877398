/*
 * Checks ViewerCaps through callbacks that append to vectors, so the number and order of reports
 * count as well as their values. parse_caps is tested apart from it.
 */
#include "publisher/viewer_caps.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace quelby::publisher {
namespace {

struct Recorder {
  std::vector<std::pair<bool, bool>> changes;
  std::vector<bool> older;
  // Each setter reports at once, so the vectors are cleared to leave only later changes. The
  // callbacks keep this object's address, so it must stay in place while caps can still report.
  void install(ViewerCaps& caps) {
    caps.set_on_change([this](bool p, bool t) { changes.emplace_back(p, t); });
    caps.set_on_older([this](bool o) { older.push_back(o); });
    changes.clear();
    older.clear();
  }
};

TEST(ViewerCaps, EmptyRoomReportsNothingCapable) {
  ViewerCaps caps;
  std::vector<std::pair<bool, bool>> changes;
  std::vector<bool> older;
  caps.set_on_change([&](bool p, bool t) { changes.emplace_back(p, t); });
  caps.set_on_older([&](bool o) { older.push_back(o); });
  EXPECT_EQ(changes, (std::vector<std::pair<bool, bool>>{{false, false}}));
  EXPECT_EQ(older, std::vector<bool>{false});
  EXPECT_FALSE(caps.all_targets());
}

TEST(ViewerCaps, DeclarationsSeenViewersAndDepartures) {
  ViewerCaps caps;
  Recorder r;
  r.install(caps);
  EXPECT_TRUE(caps.declare("viewer-1", 1, 1));
  EXPECT_EQ(r.changes, (std::vector<std::pair<bool, bool>>{{true, true}}));
  EXPECT_TRUE(caps.all_targets());
  // Repeating a declaration changes nothing, so it returns false and adds no report.
  EXPECT_FALSE(caps.declare("viewer-1", 1, 1));
  EXPECT_EQ(r.changes.size(), 1u);

  // One viewer without abilities turns both flags false and makes the room older; its declaration
  // below reverses all three.
  caps.seen("viewer-2");
  EXPECT_EQ(r.changes.back(), std::make_pair(false, false));
  EXPECT_EQ(r.older, std::vector<bool>{true});
  EXPECT_TRUE(caps.declare("viewer-2", 1, 1));
  EXPECT_EQ(r.changes.back(), std::make_pair(true, true));
  EXPECT_EQ(r.older, (std::vector<bool>{true, false}));

  // A declared viewer that sends "select" keeps what it declared.
  caps.seen("viewer-2");
  EXPECT_TRUE(caps.all_targets());

  caps.seen("viewer-3");
  EXPECT_EQ(r.older.back(), true);
  caps.forget("viewer-3");
  EXPECT_EQ(r.older.back(), false);
  EXPECT_FALSE(caps.declare("", 1, 1));
}

// The kind alone decides: a "list" message with the same numbers is no declaration, and bad JSON
// yields the defaults without throwing.
TEST(ViewerCaps, OnlyCapsKindIsADeclaration) {
  EXPECT_TRUE(parse_caps(R"({"kind":"caps","pointer":1,"targets":0})").declaration);
  EXPECT_EQ(parse_caps(R"({"kind":"caps","pointer":2,"targets":1})").targets, 1);
  EXPECT_FALSE(parse_caps(R"({"kind":"list","pointer":1,"targets":1})").declaration);
  EXPECT_FALSE(parse_caps("not json").declaration);
}

}  // namespace
}  // namespace quelby::publisher
