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

Link4* l4first(const List4* list) { return list->lastNode == nullptr ? nullptr : list->lastNode->next; }

Link4* l4last(const List4* list) { return list->lastNode; }

Link4* l4next(const List4* list, const Link4* link) {
  if (link == nullptr) return l4first(list);
  if (link == list->lastNode) return nullptr;
  return link->next;
}

Link4* l4prev(const List4* list, const Link4* link) {
  if (link == nullptr) return list->lastNode;
  if (list->lastNode != nullptr && link == list->lastNode->next) return nullptr;
  return link->prev;
}

Link4* l4remove(List4* list, Link4* link) {
  if (link == nullptr) return nullptr;
  const bool only = link->next == link;
  if (list->selected == link) list->selected = only ? nullptr : link->prev;
  link->prev->next = link->next;
  link->next->prev = link->prev;
  if (list->lastNode == link) list->lastNode = only ? nullptr : link->prev;
  list->nLink--;
  return link;
}

Link4* l4pop(List4* list) { return l4remove(list, list->lastNode); }

}  // namespace tessaly
