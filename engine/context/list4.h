// Intrusive circular lists. Every listed object embeds a Link4; an object on
// two lists embeds two. The header keeps the last link (whose next is the
// first), a link the owner singled out, and a count. Nothing here allocates.
#pragma once

#include <cstddef>

namespace tessaly {

struct Link4 {
  Link4* next;
  Link4* prev;
};

struct List4 {
  Link4* lastNode;
  Link4* selected;
  unsigned nLink;
};

void l4add(List4* list, Link4* link);
void l4addBefore(List4* list, Link4* anchor, Link4* link);
// Walking a list: the first, the last, the link after or before `link`
// (null: from the list's start or end), null past either end. Inline: node
// lookups walk short lists on every key change.
inline Link4* l4first(const List4* list) { return list->lastNode == nullptr ? nullptr : list->lastNode->next; }
inline Link4* l4last(const List4* list) { return list->lastNode; }
inline Link4* l4next(const List4* list, const Link4* link) {
  if (link == nullptr) return l4first(list);
  if (link == list->lastNode) return nullptr;
  return link->next;
}
inline Link4* l4prev(const List4* list, const Link4* link) {
  if (link == nullptr) return list->lastNode;
  if (list->lastNode != nullptr && link == list->lastNode->next) return nullptr;
  return link->prev;
}
Link4* l4remove(List4* list, Link4* link);
Link4* l4pop(List4* list);

// The object that holds `link` at byte offset `offset` (offsetof of its
// Link4 member); null for a null link.
template <typename T>
T* l4owner(Link4* link, std::size_t offset) {
  if (link == nullptr) return nullptr;
  return reinterpret_cast<T*>(reinterpret_cast<char*>(link) - offset);
}

}  // namespace tessaly
