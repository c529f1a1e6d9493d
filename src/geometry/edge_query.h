#pragma once
// The question an edge kernel asks while compositing next to a boundary sample:
// does this one shape of this one group, taken by itself, cover the point? The
// fill and stroke queries answer it on the side while they walk the group.
#include <cstdint>

struct EdgeQuery {
    int32_t shape_group_id;  // the group the query is about
    int32_t shape_id;        // index into the scene's shape array
    bool hit;                // set (never cleared) by a query that finds the shape covers the point
};
