// Intrusive circular lists, checked against a plain sequence.
#include "context/list4.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

namespace {

using tessaly::Link4;
using tessaly::List4;

// Runs the list operations through long random sequences and small fixed cases, looking at the
// link pointers as well as the return values. The links are embedded in the items, so the list
// owns no memory and the items must stay at one address while linked. A walk in both directions
// turns the list into a vector of link addresses, which the random test compares with a model
// vector after each step. The fixed cases cover the moving selection, the emptied list and null
// positions.
struct Item {
  Link4 link;
  int value;
};

// The links in order, walking forwards; also checks the backward walk, the
// circular pointers and the count.
std::vector<Link4*> contents(const List4& list) {
  std::vector<Link4*> forward;
  for (Link4* l = tessaly::l4next(&list, nullptr); l != nullptr; l = tessaly::l4next(&list, l)) {
    forward.push_back(l);
    // At most 40 items are ever linked, so reaching 1000 means the ring never comes back to its
    // end; the cap turns that into a failed expectation instead of an endless loop.
    if (forward.size() > 1000) break;
  }
  std::vector<Link4*> backward;
  for (Link4* l = tessaly::l4prev(&list, nullptr); l != nullptr; l = tessaly::l4prev(&list, l)) {
    backward.push_back(l);
    if (backward.size() > 1000) break;
  }
  std::reverse(backward.begin(), backward.end());
  // Comparing both walks catches an operation that repaired next but forgot prev, or the reverse.
  EXPECT_EQ(forward, backward);
  EXPECT_EQ(forward.size(), list.nLink);
  if (!forward.empty()) {
    EXPECT_EQ(tessaly::l4first(&list), forward.front());
    EXPECT_EQ(tessaly::l4last(&list), forward.back());
    // The ring closes on itself: with a single link both pointers lead back to that same link.
    EXPECT_EQ(forward.back()->next, forward.front());
    EXPECT_EQ(forward.front()->prev, forward.back());
  } else {
    EXPECT_EQ(tessaly::l4first(&list), nullptr);
    EXPECT_EQ(list.lastNode, nullptr);
  }
  return forward;
}

TEST(List4, RandomOperationsMatchAModel) {
  // Sized once and never grown, because the list and the model both keep addresses into this
  // vector.
  std::vector<Item> items(40);
  for (int i = 0; i < 40; i++) items[i].value = i;
  List4 list{};
  std::vector<Link4*> model;
  std::mt19937 random(4);
  for (int step = 0; step < 2000; step++) {
    // Only links not in the list may be added, since a link has one pair of pointers and can hold
    // one place at a time.
    std::vector<Link4*> outside;
    for (Item& it : items) {
      if (std::find(model.begin(), model.end(), &it.link) == model.end()) outside.push_back(&it.link);
    }
    // An operation with nothing to work on leaves the step without a change, except the pop, which
    // also runs on an empty list and must give null.
    const int op = static_cast<int>(random() % 4);
    if (op == 0 && !outside.empty()) {
      Link4* l = outside[random() % outside.size()];
      tessaly::l4add(&list, l);
      model.push_back(l);
    } else if (op == 1 && !outside.empty()) {
      Link4* l = outside[random() % outside.size()];
      if (model.empty()) {
        tessaly::l4addBefore(&list, nullptr, l);
        model.push_back(l);
      } else {
        const std::size_t at = random() % model.size();
        tessaly::l4addBefore(&list, model[at], l);
        model.insert(model.begin() + static_cast<long>(at), l);
      }
    } else if (op == 2 && !model.empty()) {
      const std::size_t at = random() % model.size();
      EXPECT_EQ(tessaly::l4remove(&list, model[at]), model[at]);
      model.erase(model.begin() + static_cast<long>(at));
    } else if (op == 3) {
      Link4* popped = tessaly::l4pop(&list);
      EXPECT_EQ(popped, model.empty() ? nullptr : model.back());
      if (!model.empty()) model.pop_back();
    }
    ASSERT_EQ(contents(list), model) << "step " << step;
  }
}

TEST(List4, RemovingMovesTheSelectedLink) {
  Item a{}, b{}, c{};
  List4 list{};
  tessaly::l4add(&list, &a.link);
  tessaly::l4add(&list, &b.link);
  tessaly::l4add(&list, &c.link);

  // With a, b, c linked and b selected, removing b hands the selection to its predecessor a.
  list.selected = &b.link;
  tessaly::l4remove(&list, &b.link);
  EXPECT_EQ(list.selected, &a.link);
  list.selected = &a.link;  // the first: selection goes round to the last
  tessaly::l4remove(&list, &a.link);
  EXPECT_EQ(list.selected, &c.link);
  EXPECT_EQ(list.lastNode, &c.link);

  // Removing the only link empties the list and its selection.
  tessaly::l4remove(&list, &c.link);
  EXPECT_EQ(list.selected, nullptr);
  EXPECT_EQ(list.lastNode, nullptr);
  EXPECT_EQ(list.nLink, 0u);
  EXPECT_EQ(tessaly::l4remove(&list, nullptr), nullptr);
  EXPECT_EQ(tessaly::l4pop(&list), nullptr);
  EXPECT_EQ(list.nLink, 0u);
}

TEST(List4, EndsAndNull) {
  Item a{}, b{};
  List4 list{};
  EXPECT_EQ(tessaly::l4next(&list, nullptr), nullptr);
  EXPECT_EQ(tessaly::l4prev(&list, nullptr), nullptr);
  tessaly::l4add(&list, &a.link);
  // The ring pointer of the last link leads back to the first, yet the walk must report the end as
  // null.
  EXPECT_EQ(tessaly::l4next(&list, &a.link), nullptr);
  EXPECT_EQ(tessaly::l4prev(&list, &a.link), nullptr);
  tessaly::l4add(&list, &b.link);
  EXPECT_EQ(tessaly::l4next(&list, nullptr), &a.link);
  EXPECT_EQ(tessaly::l4prev(&list, nullptr), &b.link);
  EXPECT_EQ(tessaly::l4next(&list, &b.link), nullptr);
  EXPECT_EQ(tessaly::l4prev(&list, &a.link), nullptr);
  EXPECT_EQ(tessaly::l4owner<Item>(&b.link, offsetof(Item, link)), &b);
  EXPECT_EQ(tessaly::l4owner<Item>(nullptr, offsetof(Item, link)), nullptr);
}

}  // namespace
