/*
 * Queues an addition in call order, for apply_spills to make.
 */
#include "engine/row_bands.h"

void RowSpill::keep(float* target, float v) { adds.emplace_back(target, v); }
