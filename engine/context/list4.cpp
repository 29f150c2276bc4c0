/*
 * Links and unlinks nodes of a circular list in constant time, entering through lastNode, whose
 * next is the first link.
 */
#include "context/list4.h"

namespace tessaly {

void l4add(List4* list, Link4* link) {
  if (list->lastNode == nullptr) {
    link->next = link;
    link->prev = link;
  } else {
    Link4* first = list->lastNode->next;
    link->next = first;
    link->prev = list->lastNode;
    list->lastNode->next = link;
    first->prev = link;
  }
  list->lastNode = link;
  list->nLink++;
}

// An empty list ignores the anchor. Otherwise lastNode stays, so a link put before the first
// becomes the new first.
void l4addBefore(List4* list, Link4* anchor, Link4* link) {
  if (list->lastNode == nullptr) {
    link->next = link;
    link->prev = link;
    list->lastNode = link;
  } else {
    link->next = anchor;
    link->prev = anchor->prev;
    anchor->prev->next = link;
    anchor->prev = link;
  }
  list->nLink++;
}

Link4* l4remove(List4* list, Link4* link) {
  if (link == nullptr) return nullptr;
  const bool only = link->next == link;
  // The selection falls back to the previous link, circularly: removing selected A from A, B, C
  // selects C.
  if (list->selected == link) list->selected = only ? nullptr : link->prev;
  link->prev->next = link->next;
  link->next->prev = link->prev;
  if (list->lastNode == link) list->lastNode = only ? nullptr : link->prev;
  list->nLink--;
  return link;
}

Link4* l4pop(List4* list) { return l4remove(list, list->lastNode); }

}  // namespace tessaly
