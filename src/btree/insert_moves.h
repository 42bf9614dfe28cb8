// The page moves of an insertion: placing the new item into a page with room, and relieving a
// full page by a 31/1/31 split or by moving items through the parent into one neighbour.
//
// A full page P and the new item U at position p (1..63) together form the 63 items X[1..63]:
// X[k] is P's item k for k < p, U for k = p, and P's item k - 1 for k > p. Each move first copies
// out what leaves P, then rearranges what stays, so the items move as whole items in place.
#pragma once

#include <cstdint>

#include "pages/page.h"

namespace kestro::internal {

// Inserts U after P's item p - 1 into a page with room; returns U's SubtreeCount.
int32_t PutIntoRoom(Page page, const PageItem& item, int p);

// Split: P keeps X[1..31], Q (page number q) receives X[33..63], and X[32] is returned in
// `middle`, bound to Q with the count of everything it now leads to. Returns the change of the
// number of entries under P.
int32_t SplitPage(Page page, const PageItem& item, int p, Page right, int32_t q, PageItem& middle);

// Moves items into the right neighbour B (parent's item j leads to it, B holds n < 62 items).
// Returns the change of the number of entries under P; the parent's count for B is set here.
int32_t ShiftRight(Page page, const PageItem& item, int p, Page parent, int j, Page right);

// Moves items into the left neighbour B (the parent's pointer i - 1 leads to it, its item i to P,
// whose page number is pageRef). Returns the change of the number of entries under P relative to
// the count the parent then holds for P; the parent's count for B is raised here.
int32_t ShiftLeft(Page page, const PageItem& item, int p, Page parent, int i, Page left,
                  int32_t pageRef);

}  // namespace kestro::internal
