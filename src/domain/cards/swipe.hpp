#pragma once
// The direction a card is swiped in: what the user decided about it.
namespace tavrel::domain {

enum class Swipe { right, left, up, down, instruct };

}  // namespace tavrel::domain
