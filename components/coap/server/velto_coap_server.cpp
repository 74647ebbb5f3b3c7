// The resource tree: paths of literal segments and {parameter} segments, each
// node with a handler slot per method, and the match of a request's path.

#include "velto_coap_server.h"

#include "velto_coap_server_internal.h"

#include <cstring>

namespace {

// Registration walks a segment list from the root, creating the nodes it lacks, and stores a
// handler in the last node; matching walks the same tree with a request's path options and returns
// that node's slot. Both start at server->root, so init must succeed before either is called, and
// deinit frees the tree recursively. Text copies and nodes are left without an explicit terminator
// or null links, so the code depends on velto_coap_server_alloc returning zeroed memory.
char* copy_text(struct velto_coap_server* server, const char* text, size_t length)
{
    char* copy = (char*)velto_coap_server_alloc(server, length + 1);
    if (copy != nullptr) {
        memcpy(copy, text, length);
    }
    return copy;
}

struct velto_coap_server_resource* new_node(struct velto_coap_server* server)
{
    return (struct velto_coap_server_resource*)velto_coap_server_alloc(server,
                                                                       sizeof(struct velto_coap_server_resource));
}

// Frees a whole subtree. Siblings are handled in the loop and only depth uses recursion, so stack
// use grows with the number of segments in a path. A null node is accepted, which covers nodes
// without a parameter child and a server whose root was never allocated.
void free_node(struct velto_coap_server* server, struct velto_coap_server_resource* node)
{
    if (node == nullptr) {
        return;
    }
    struct velto_coap_server_literal_child* child = node->children;
    while (child != nullptr) {
        // The link has to be read before the child that holds it is released.
        struct velto_coap_server_literal_child* next = child->next;
        free_node(server, child->node);
        velto_coap_server_release(server, child->segment);
        velto_coap_server_release(server, child);
        child = next;
    }
    free_node(server, node->parameterChild);
    velto_coap_server_release(server, node->parameterName);
    velto_coap_server_release(server, node);
}

}  // namespace

velto_coap_error velto_coap_server_init(struct velto_coap_server* server, void* userData,
                                        const struct velto_common_allocator* allocator)
{
    memset(server, 0, sizeof(*server));
    server->userData = userData;
    // The allocator is copied by value, so the caller's struct need not outlive this call. It must
    // be set before new_node, which allocates through the server.
    server->allocator = *allocator;
    server->ackTimeout = 2000;
    server->root = new_node(server);
    return server->root != nullptr ? VELTO_COAP_ERROR_OK : VELTO_COAP_ERROR_OUT_OF_MEMORY;
}

void velto_coap_server_deinit(struct velto_coap_server* server)
{
    free_node(server, server->root);
    server->root = nullptr;
}

struct velto_coap_server* velto_coap_server_new(void* userData, const struct velto_common_allocator* allocator)
{
    struct velto_coap_server* server =
        (struct velto_coap_server*)velto_common_allocator_calloc(allocator, 1, sizeof(struct velto_coap_server));
    // The root is the only allocation init makes, so when init fails just the server struct is
    // left to free.
    if (server != nullptr && velto_coap_server_init(server, userData, allocator) != VELTO_COAP_ERROR_OK) {
        velto_common_allocator_free(allocator, server);
        server = nullptr;
    }
    return server;
}

void velto_coap_server_free(struct velto_coap_server* server)
{
    if (server == nullptr) {
        return;
    }
    // The allocator lives inside the memory about to be freed, so a local copy is taken for the
    // final call.
    struct velto_common_allocator allocator = server->allocator;
    velto_coap_server_deinit(server);
    velto_common_allocator_free(&allocator, server);
}

void velto_coap_server_set_logger(struct velto_coap_server* server, const struct velto_common_log* logger)
{
    server->logger = logger;
}

// Registers a handler under a null-terminated array of segments; a null or empty array addresses
// the root. If a later segment fails, nodes already added stay in the tree without a handler, so
// they do not match by themselves and a later registration can reuse them.
velto_coap_error velto_coap_server_add_resource(struct velto_coap_server* server, uint8_t method,
                                                const char** segments, velto_coap_server_handler handler,
                                                void* userData,
                                                struct velto_coap_server_handler_slot** slotOut)
{
    // Cleared first, so every early return leaves the caller with null instead of a stale pointer.
    if (slotOut != nullptr) {
        *slotOut = nullptr;
    }
    if (method < VELTO_COAP_SERVER_GET || method > VELTO_COAP_SERVER_DELETE) {
        return VELTO_COAP_ERROR_OK;
    }
    struct velto_coap_server_resource* node = server->root;
    for (const char** s = segments; s != nullptr && *s != nullptr; s++) {
        const char* segment = *s;
        size_t length = strlen(segment);
        if (length > 0 && segment[0] == '{') {
            // At least one character is needed between the braces: "{}" has length 2 and is
            // rejected, while "{id}" has length 4 and gives the name "id" of length 2.
            if (length < 3 || segment[length - 1] != '}') {
                return VELTO_COAP_ERROR_INVALID_PARAMETER;
            }
            const char* name = segment + 1;
            size_t nameLength = length - 2;
            if (node->parameterChild != nullptr) {
                // A node has one parameter child with one name, so after "{id}" is registered,
                // "{key}" at the same position is refused, while a second "{id}" shares the node.
                if (strlen(node->parameterName) != nameLength || memcmp(node->parameterName, name, nameLength) != 0) {
                    return VELTO_COAP_ERROR_INVALID_PARAMETER;
                }
            } else {
                char* nameCopy = copy_text(server, name, nameLength);
                struct velto_coap_server_resource* child = new_node(server);
                // Both allocations are checked before either is attached, so a failure never
                // leaves a name without its node. Either pointer may be null here, so the release
                // function has to accept null.
                if (nameCopy == nullptr || child == nullptr) {
                    velto_coap_server_release(server, nameCopy);
                    velto_coap_server_release(server, child);
                    return VELTO_COAP_ERROR_OUT_OF_MEMORY;
                }
                node->parameterName = nameCopy;
                node->parameterChild = child;
            }
            node = node->parameterChild;
            continue;
        }
        // Walking by the address of the link lets a new child be appended the same way to an empty
        // list and after the last sibling.
        struct velto_coap_server_literal_child** link = &node->children;
        while (*link != nullptr && strcmp((*link)->segment, segment) != 0) {
            link = &(*link)->next;
        }
        if (*link == nullptr) {
            struct velto_coap_server_literal_child* child =
                (struct velto_coap_server_literal_child*)velto_coap_server_alloc(
                    server, sizeof(struct velto_coap_server_literal_child));
            char* segmentCopy = copy_text(server, segment, length);
            struct velto_coap_server_resource* childNode = new_node(server);
            if (child == nullptr || segmentCopy == nullptr || childNode == nullptr) {
                velto_coap_server_release(server, child);
                velto_coap_server_release(server, segmentCopy);
                velto_coap_server_release(server, childNode);
                return VELTO_COAP_ERROR_OUT_OF_MEMORY;
            }
            child->segment = segmentCopy;
            child->node = childNode;
            *link = child;
        }
        node = (*link)->node;
    }
    // Methods are numbered from 1 and slots from 0; the range check at the top keeps this index
    // valid. Registering the same path and method again overwrites the earlier handler and user
    // data.
    struct velto_coap_server_handler_slot* slot = &node->handlers[method - 1];
    slot->handler = handler;
    slot->userData = userData;
    if (slotOut != nullptr) {
        *slotOut = slot;
    }
    return VELTO_COAP_ERROR_OK;
}

// Finds the handler slot for the request's path and code, capturing the path
// parameters when a request is given. Returns false without a resource; sets
// *outOfMemory when a parameter could not be captured.
bool velto_coap_server_match_path(struct velto_coap_server* server, const struct velto_coap_message* message,
                                  struct velto_coap_server_request* capture,
                                  struct velto_coap_server_handler_slot** slotOut, bool* outOfMemory)
{
    *outOfMemory = false;
    struct velto_coap_server_resource* node = server->root;
    struct velto_coap_option_iterator it;
    velto_coap_option_iterator_init(&it, message->options, message->options + message->optionsLength);
    // Without a capture the walk allocates nothing. Otherwise tail points at the link to fill
    // next, which keeps parameters in path order.
    struct velto_coap_server_parameter** tail = capture != nullptr ? &capture->parameters : nullptr;
    while (velto_coap_option_iterator_next(&it) != nullptr) {
        // Other options, such as a query, do not affect the match. A request with no path option
        // stays at the root.
        if (it.option != VELTO_COAP_OPTION_URI_PATH) {
            continue;
        }
        size_t length = (size_t)(it.valueEnd - it.valueBegin);
        // A literal child wins over the parameter child, and the choice is final: with "a/b" and
        // "{x}/c" registered, a request for "a/c" enters "a" and fails there instead of trying
        // "{x}". The option value carries its own length and no terminator, hence the length test
        // before memcmp.
        struct velto_coap_server_literal_child* child = node->children;
        while (child != nullptr &&
               !(strlen(child->segment) == length && memcmp(child->segment, it.valueBegin, length) == 0)) {
            child = child->next;
        }
        if (child != nullptr) {
            node = child->node;
            continue;
        }
        if (node->parameterChild == nullptr) {
            return false;
        }
        if (tail != nullptr) {
            struct velto_coap_server_parameter* p = (struct velto_coap_server_parameter*)velto_coap_server_alloc(
                server, sizeof(struct velto_coap_server_parameter));
            char* value = copy_text(server, (const char*)it.valueBegin, length);
            // Parameters captured from earlier segments stay linked to the request on this and
            // later failures, so releasing them is left to the caller.
            if (p == nullptr || value == nullptr) {
                velto_coap_server_release(server, p);
                velto_coap_server_release(server, value);
                *outOfMemory = true;
                return false;
            }
            // The name is borrowed from the tree and is valid only while the node exists; the
            // value is a copy owned by the parameter.
            p->name = node->parameterName;
            p->value = value;
            *tail = p;
            tail = &p->next;
        }
        node = node->parameterChild;
    }
    // Codes outside the method range, such as responses, have no slot, so this check must come
    // before the index below.
    if (message->code < VELTO_COAP_SERVER_GET || message->code > VELTO_COAP_SERVER_DELETE) {
        return false;
    }
    struct velto_coap_server_handler_slot* slot = &node->handlers[message->code - 1];
    // A node may exist only as a step towards a longer path or for another method, so an empty
    // slot counts as no match.
    if (slot->handler == nullptr) {
        return false;
    }
    *slotOut = slot;
    return true;
}
