#pragma once
// Intrusive doubly linked list. Nodes live inside the records they link, so
// linking never allocates; the node's item says which record it belongs to.

#include <stdbool.h>
#include <stddef.h>

struct vu_llist_node {
    struct vu_llist_node* next;
    struct vu_llist_node* prev;
    void* item;
};

struct vu_llist {
    struct vu_llist_node sentinel;
};

struct vu_llist_iterator {
    struct vu_llist* list;
    struct vu_llist_node* node;
};

void vu_llist_init(struct vu_llist* list);
// An unlinked node points to itself with a NULL item.
void vu_llist_node_init(struct vu_llist_node* node);

struct vu_llist_iterator vu_llist_append(struct vu_llist* list, struct vu_llist_node* node, void* item);
void vu_llist_insert_before(struct vu_llist_iterator* iterator, struct vu_llist_node* node, void* item);
struct vu_llist_node* vu_llist_erase(struct vu_llist_iterator* iterator);
struct vu_llist_node* vu_llist_erase_node(struct vu_llist_node* node);
bool vu_llist_node_in_list(const struct vu_llist_node* node);

struct vu_llist_iterator vu_llist_begin(struct vu_llist* list);
struct vu_llist_iterator vu_llist_end(struct vu_llist* list);
void vu_llist_next(struct vu_llist_iterator* iterator);
bool vu_llist_is_end(const struct vu_llist_iterator* iterator);
void* vu_llist_get_item(const struct vu_llist_iterator* iterator);
bool vu_llist_empty(const struct vu_llist* list);
size_t vu_llist_size(const struct vu_llist* list);

// Walks every item; the body may erase the current node (the next one is
// taken before the body runs).
#define VU_LLIST_FOREACH(type, var, listPtr)                                              \
    for (struct vu_llist_node *vu_n_ = (listPtr)->sentinel.next, *vu_next_ = vu_n_->next; \
         vu_n_ != &(listPtr)->sentinel; vu_n_ = vu_next_, vu_next_ = vu_n_->next)          \
        for (type* var = (type*)vu_n_->item; var != NULL; var = NULL)
