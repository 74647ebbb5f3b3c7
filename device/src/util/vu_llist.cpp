/*
 * Links nodes in a ring closed by the list's sentinel, so inserting and erasing need no special
 * case for an empty list or for either end. The sentinel is also the end position of an iterator.
 * Nodes and items belong to the caller, and erasing frees neither.
 */
#include "vu_llist.h"

// The sentinel points to itself, so an initialized list must not be copied or moved in memory.
void vu_llist_init(struct vu_llist* list)
{
    vu_llist_node_init(&list->sentinel);
}

void vu_llist_node_init(struct vu_llist_node* node)
{
    node->next = node;
    node->prev = node;
    node->item = NULL;
}

// The node must not be linked already, or its old neighbours would keep pointing to it.
// before->prev is changed last because the two lines above it still need the old neighbour.
static void link_before(struct vu_llist_node* before, struct vu_llist_node* node, void* item)
{
    node->item = item;
    node->next = before;
    node->prev = before->prev;
    before->prev->next = node;
    before->prev = node;
}

struct vu_llist_iterator vu_llist_append(struct vu_llist* list, struct vu_llist_node* node, void* item)
{
    link_before(&list->sentinel, node, item);
    struct vu_llist_iterator it = {list, node};
    return it;
}

// With an end iterator this appends. The iterator stays on its old node.
void vu_llist_insert_before(struct vu_llist_iterator* iterator, struct vu_llist_node* node, void* item)
{
    link_before(iterator->node, node, item);
}

struct vu_llist_node* vu_llist_erase_node(struct vu_llist_node* node)
{
    // Read before the node is reset, so a caller can go on from the returned node. An unlinked
    // node returns itself, which makes a second erase harmless.
    struct vu_llist_node* next = node->next;
    if (!vu_llist_node_in_list(node)) {
        return next;
    }
    node->prev->next = node->next;
    node->next->prev = node->prev;
    vu_llist_node_init(node);
    return next;
}

// The iterator must not be at the end, since that would unlink the sentinel. Afterwards it still
// holds the erased node, so continue from the returned one.
struct vu_llist_node* vu_llist_erase(struct vu_llist_iterator* iterator)
{
    return vu_llist_erase_node(iterator->node);
}

bool vu_llist_node_in_list(const struct vu_llist_node* node)
{
    // A linked node has at least the sentinel as its neighbour, so it does not point to itself.
    return node->next != node || node->prev != node;
}

struct vu_llist_iterator vu_llist_begin(struct vu_llist* list)
{
    struct vu_llist_iterator it = {list, list->sentinel.next};
    return it;
}

struct vu_llist_iterator vu_llist_end(struct vu_llist* list)
{
    struct vu_llist_iterator it = {list, &list->sentinel};
    return it;
}

void vu_llist_next(struct vu_llist_iterator* iterator)
{
    iterator->node = iterator->node->next;
}

bool vu_llist_is_end(const struct vu_llist_iterator* iterator)
{
    return iterator->node == &iterator->list->sentinel;
}

void* vu_llist_get_item(const struct vu_llist_iterator* iterator)
{
    return iterator->node->item;
}

bool vu_llist_empty(const struct vu_llist* list)
{
    return list->sentinel.next == &list->sentinel;
}

// Counts by walking the whole list; vu_llist_empty answers in one step.
size_t vu_llist_size(const struct vu_llist* list)
{
    size_t count = 0;
    for (const struct vu_llist_node* n = list->sentinel.next; n != &list->sentinel; n = n->next) {
        count++;
    }
    return count;
}
