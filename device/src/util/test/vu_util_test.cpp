/*
 * Checks the small helpers for addresses and strings together with the list, vector, byte queue,
 * string set and string map. The containers that need memory get it through one constant allocator
 * record, which is all the tests share. Container tests fill a local instance, look at its order,
 * size and edge cases, and then empty or release it. Some also look straight at fields such as the
 * capacity, the head and tail or a node's links, so a change to those internals shows up here even
 * when the functions still give the same results.
 */
#include <util/vu_byte_queue.h>
#include <util/vu_ip.h>
#include <util/vu_llist.h>
#include <util/vu_string.h>
#include <util/vu_vector.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// The order is allocate, then free. The zeroing done by calloc matters: the byte queue relies on
// it for the empty record of a new entry.
const vp_allocator systemAllocator = {&calloc, &free};

TEST(VuIpv4Parse, AcceptsOnlyFourDecimalParts)
{
    // The bytes are compared only for accepted texts, so refused rows leave them empty.
    struct Case {
        const char* text;
        bool ok;
        uint8_t bytes[4];
    };
    // Leading zeros are allowed and still read as decimal, up to three digits in these rows.
    // Refused are a part above 255, a missing or fifth part, an empty part, a sign, and a space or
    // dot at either end.
    const Case cases[] = {
        {"192.168.1.1", true, {192, 168, 1, 1}},
        {"001.002.003.004", true, {1, 2, 3, 4}},
        {"0.0.0.0", true, {0, 0, 0, 0}},
        {"255.255.255.255", true, {255, 255, 255, 255}},
        {"192.168.1", false, {}},
        {"192.168.1.1.", false, {}},
        {"192.168.1.256", false, {}},
        {"192.168.1.01234", false, {}},
        {"192.168.1.1 ", false, {}},
        {" 192.168.1.1", false, {}},
        {"192..1.1", false, {}},
        {"+1.2.3.4", false, {}},
        {"1.2.3.-4", false, {}},
        {"localhost", false, {}},
        {"", false, {}},
        {"1.2.3.4.5", false, {}},
    };
    for (const auto& c : cases) {
        vp_ip_address address{};
        EXPECT_EQ(vu_ipv4_parse(c.text, &address), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(address.type, (uint32_t)VP_IPV4);
            EXPECT_EQ(0, memcmp(address.ip, c.bytes, 4)) << c.text;
        }
    }
}

TEST(VuIp, TextAndMappedConversion)
{
    vp_ip_address v4{};
    ASSERT_TRUE(vu_ipv4_parse("10.1.2.3", &v4));
    EXPECT_STREQ(vu_ip_to_string(&v4), "10.1.2.3");

    vp_ip_address mapped{};
    vu_ip_convert_v4_to_v4_mapped(&v4, &mapped);
    EXPECT_TRUE(vu_ip_is_v4_mapped(&mapped));
    EXPECT_FALSE(vu_ip_is_v4_mapped(&v4));
    std::string text = vu_ip_to_string(&mapped);
    // Eight groups of four digits and seven colons make 8 * 4 + 7 = 39 characters. The IPv4 bytes
    // 10, 1, 2, 3 are 0a 01 02 03 and fill the last two groups, after the ffff that marks a mapped
    // address.
    EXPECT_EQ(text.size(), 39u);
    EXPECT_EQ(text, "0000:0000:0000:0000:0000:ffff:0a01:0203");

    vp_ip_address back{};
    vu_ip_convert_v4_mapped_to_v4(&mapped, &back);
    EXPECT_EQ(back.type, (uint32_t)VP_IPV4);
    EXPECT_EQ(0, memcmp(back.ip, v4.ip, 4));

    vp_ip_address other{};
    other.type = 7;
    // An unknown type gives an empty string and not a null pointer, which EXPECT_STREQ would tell
    // apart.
    EXPECT_STREQ(vu_ip_to_string(&other), "");
}

TEST(VuString, StrcatFitsExactlyOrLeavesBufferUnchanged)
{
    char buffer[8] = "abc";
    EXPECT_TRUE(vu_strcat(buffer, sizeof(buffer), "defg"));  // 7 characters and the terminator
    EXPECT_STREQ(buffer, "abcdefg");
    // One more character would need nine bytes in a buffer of eight, so the call must refuse
    // without writing any of it.
    EXPECT_FALSE(vu_strcat(buffer, sizeof(buffer), "h"));
    EXPECT_STREQ(buffer, "abcdefg");

    uint8_t bytes[] = {0x00, 0x0f, 0xa0, 0xff};
    // Two digits for each of the four bytes, and one place for the terminator.
    char hex[9] = {};
    vu_hex_encode(bytes, sizeof(bytes), hex);
    EXPECT_STREQ(hex, "000fa0ff");
}

// The node lives inside the record, and the item pointer given on insertion leads from the node
// back to it. The records here are on the stack, so erasing only unlinks them.
struct Record {
    int value;
    vu_llist_node node;
};

TEST(VuLlist, EraseLeavesNodeUnlinkedAndErasingTwiceIsHarmless)
{
    vu_llist list;
    vu_llist_init(&list);
    Record records[3] = {{1, {}}, {2, {}}, {3, {}}};
    for (auto& r : records) {
        vu_llist_node_init(&r.node);
        vu_llist_append(&list, &r.node, &r);
    }
    EXPECT_EQ(vu_llist_size(&list), 3u);

    vu_llist_erase_node(&records[1].node);
    EXPECT_FALSE(vu_llist_node_in_list(&records[1].node));
    // An unlinked node points at itself and has no item; this is the state that lets a second
    // erase do nothing.
    EXPECT_EQ(records[1].node.next, &records[1].node);
    EXPECT_EQ(records[1].node.item, nullptr);
    vu_llist_erase_node(&records[1].node);
    // The size stays at two after the second erase; a second decrement would give one.
    EXPECT_EQ(vu_llist_size(&list), 2u);

    std::vector<int> seen;
    VU_LLIST_FOREACH(Record, r, &list) {
        seen.push_back(r->value);
        vu_llist_erase_node(&r->node);  // erasing while walking is allowed
    }
    EXPECT_EQ(seen, (std::vector<int>{1, 3}));
    EXPECT_TRUE(vu_llist_empty(&list));

    // Insert before keeps order around the iterator.
    vu_llist_append(&list, &records[2].node, &records[2]);
    vu_llist_iterator it = vu_llist_begin(&list);
    // The iterator stands on record 3, the only one in the list, so record 1 becomes the new front
    // and a fresh begin finds it.
    vu_llist_insert_before(&it, &records[0].node, &records[0]);
    it = vu_llist_begin(&list);
    EXPECT_EQ(static_cast<Record*>(vu_llist_get_item(&it))->value, 1);
}

TEST(VuVector, GrowsKeepsOrderAndIgnoresEraseOutOfRange)
{
    vu_vector v;
    vu_vector_init(&v, sizeof(int), &systemAllocator);
    // An empty vector has no element 0, and an index out of range gives null.
    EXPECT_EQ(vu_vector_reference(&v, 0), nullptr);
    for (int i = 0; i < 100; i++) {
        ASSERT_TRUE(vu_vector_push_back(&v, &i));
    }
    EXPECT_EQ(vu_vector_size(&v), 100u);
    // Growth by doubling passes 64 and stops at 128, the first power of two that holds 100
    // elements.
    EXPECT_EQ(v.capacity, 128u);
    // Index 100 is one past the last element, the nearest index that must be ignored.
    vu_vector_erase(&v, 100);
    EXPECT_EQ(vu_vector_size(&v), 100u);
    vu_vector_erase(&v, 0);
    // Erasing the front moves the rest down by one: index 0 now holds 1, index 98 holds 99, and
    // index 99 is out of range.
    EXPECT_EQ(*static_cast<int*>(vu_vector_reference(&v, 0)), 1);
    EXPECT_EQ(*static_cast<int*>(vu_vector_reference(&v, 98)), 99);
    EXPECT_EQ(vu_vector_reference(&v, 99), nullptr);

    int sum = 0;
    for (vu_vector_iterator it = vu_vector_begin(&v); !vu_vector_is_end(&it); vu_vector_next(&it)) {
        int value = 0;
        vu_vector_get_element(&it, &value);
        sum += value;
    }
    // The values left are 1 to 99, and 99 * 100 / 2 is 4950.
    EXPECT_EQ(sum, 4950);
    vu_vector_clear(&v);
    EXPECT_TRUE(vu_vector_empty(&v));
    vu_vector_deinit(&v);
    EXPECT_EQ(v.elements, nullptr);
}

// Entries pushed at either end come out in the order they stand; the counts
// follow every push and pop, and each entry's record is its own.
TEST(VuByteQueue, KeepsTheOrderOfBothEndsAndCountsEntriesAndBytes)
{
    // Hides the outer Record within this test. Its size is passed to the init, so every entry of
    // the queue carries one.
    struct Record {
        uint64_t tag;
    };
    vu_byte_queue q;
    vu_byte_queue_init(&q, sizeof(Record), &systemAllocator);
    // ASSERT_NE returns only from the lambda, so a failed push marks the test as failed but does
    // not end it.
    auto push = [&](bool front, const std::string& text, uint64_t tag) {
        vu_byte_queue_entry* e = vu_byte_queue_push(&q, front, (const uint8_t*)text.data(), text.size());
        ASSERT_NE(e, nullptr);
        Record* r = static_cast<Record*>(vu_byte_queue_record(&q, e));
        EXPECT_EQ(r->tag, 0u) << "a new record is zeroed";
        EXPECT_EQ((uintptr_t)r % alignof(max_align_t), 0u);
        r->tag = tag;
    };
    auto contents = [&] {
        std::vector<std::pair<std::string, uint64_t>> out;
        // Follows the links directly, so the order can be checked without popping anything.
        for (vu_byte_queue_entry* e = q.head; e != nullptr; e = e->next) {
            out.emplace_back(std::string((const char*)vu_byte_queue_data(&q, e), e->length),
                             static_cast<Record*>(vu_byte_queue_record(&q, e))->tag);
        }
        return out;
    };
    push(false, "b", 2);
    push(true, "a", 1);
    push(false, "cc", 3);
    push(false, "", 4);
    EXPECT_EQ(contents(), (std::vector<std::pair<std::string, uint64_t>>{{"a", 1}, {"b", 2}, {"cc", 3}, {"", 4}}));
    EXPECT_EQ(q.count, 4u);
    // The lengths 1, 1, 2 and 0 add up to four. The empty string adds to the entry count but not
    // to the bytes.
    EXPECT_EQ(q.bytes, 4u);
    vu_byte_queue_pop_back(&q);
    vu_byte_queue_pop_front(&q);
    EXPECT_EQ(contents(), (std::vector<std::pair<std::string, uint64_t>>{{"b", 2}, {"cc", 3}}));
    EXPECT_EQ(q.bytes, 3u);
    vu_byte_queue_pop_back(&q);
    vu_byte_queue_pop_back(&q);
    EXPECT_TRUE(vu_byte_queue_empty(&q));
    EXPECT_EQ(q.tail, nullptr);
    // Popping an empty queue must leave the counts alone, since taking one from an unsigned zero
    // would wrap around.
    vu_byte_queue_pop_back(&q);  // nothing to pop
    vu_byte_queue_pop_front(&q);
    push(false, "d", 5);
    // A tail left over from the emptied queue would make this push link to a freed entry and leave
    // the head null.
    EXPECT_EQ(q.head, q.tail) << "the back is right again after the queue emptied";
    vu_byte_queue_clear(&q);
    EXPECT_EQ(q.count, 0u);
    EXPECT_EQ(q.bytes, 0u);
}

TEST(VuVector, RefusesGrowthThatWouldOverflow)
{
    vu_vector v;
    vu_vector_init(&v, 16, &systemAllocator);
    v.capacity = SIZE_MAX / 16;  // doubling would overflow the byte count
    // No such memory exists; a vector that claims to be full makes the next push try to grow. The
    // current byte count still fits in size_t, and twice that does not.
    v.used = v.capacity;
    char element[16] = {};
    EXPECT_FALSE(vu_vector_push_back(&v, element));
    // The faked fields go back to zero so that the deinit sees an empty vector.
    v.capacity = 0;
    v.used = 0;
    vu_vector_deinit(&v);
}

TEST(VuStringSet, KeepsOneCopyInInsertionOrder)
{
    vu_string_set set;
    vu_string_set_init(&set, &systemAllocator);
    EXPECT_TRUE(vu_string_set_add(&set, "b"));
    EXPECT_TRUE(vu_string_set_add(&set, "a"));
    // Adding a string that is already there still returns true, so the result does not tell
    // whether the string was new; the size does.
    EXPECT_TRUE(vu_string_set_add(&set, "b"));
    EXPECT_EQ(vu_string_set_size(&set), 2u);
    EXPECT_TRUE(vu_string_set_contains(&set, "a"));
    EXPECT_FALSE(vu_string_set_contains(&set, "c"));
    std::vector<std::string> order;
    for (auto it = vu_string_set_begin(&set); !vu_string_set_is_end(&it); vu_string_set_next(&it)) {
        order.emplace_back(vu_string_set_get_element(&it));
    }
    // The order is that of first insertion, not alphabetical, and the repeated "b" does not move.
    EXPECT_EQ(order, (std::vector<std::string>{"b", "a"}));
    vu_string_set_deinit(&set);
}

TEST(VuStringMap, ExistingKeyKeepsFirstValue)
{
    vu_string_map map;
    vu_string_map_init(&map, &systemAllocator);
    vu_llist_iterator first = vu_string_map_insert(&map, "k", "v1");
    vu_llist_iterator again = vu_string_map_insert(&map, "k", "v2");
    // Inserting a key again gives back the entry already there, and its value is not replaced.
    EXPECT_EQ(first.node, again.node);
    EXPECT_STREQ(vu_string_map_value(&again), "v1");
    vu_string_map_insert(&map, "key2", "x");

    // Only the first four characters count as the key, so it need not be terminated where it ends.
    vu_llist_iterator byLength = vu_string_map_getn(&map, "key2andmore", 4);
    ASSERT_FALSE(vu_string_map_is_end(&byLength));
    EXPECT_STREQ(vu_string_map_key(&byLength), "key2");
    // The given length must cover the whole stored key; "key" is merely the start of "key2" and
    // finds nothing.
    vu_llist_iterator prefix = vu_string_map_getn(&map, "key", 3);
    EXPECT_TRUE(vu_string_map_is_end(&prefix));

    vu_string_map_erase(&map, "k");
    vu_llist_iterator gone = vu_string_map_get(&map, "k");
    EXPECT_TRUE(vu_string_map_is_end(&gone));
    vu_string_map_deinit(&map);

    vu_string_int_map ints;
    // The map of integers shares the init of the string map but has its own insert, value, erase
    // and deinit.
    vu_string_map_init(&ints, &systemAllocator);
    vu_string_int_map_insert(&ints, "a", 1);
    vu_llist_iterator a = vu_string_int_map_insert(&ints, "a", 2);
    EXPECT_EQ(vu_string_int_map_value(&a), 1);
    vu_string_int_map_erase(&ints, "a");
    // One entry stays in, so the deinit runs on a map that is not empty.
    vu_string_int_map_insert(&ints, "b", 3);
    vu_string_int_map_deinit(&ints);
}

}  // namespace
