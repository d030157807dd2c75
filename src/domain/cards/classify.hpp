#pragma once
// Completes a card's options before it is stored and each time it is shown: review work for cards with
// artifacts, a submit option for contests, reply options marked as going outside.
#include "domain/cards/card.hpp"

namespace tavrel::domain::card {

// Changes the card in place; running it again on its own result changes nothing.
void complete_options(Card& card);

// Whether the title, tags, ask or body (lower-cased) name a contest.
bool is_contest(const Card& card);

}  // namespace tavrel::domain::card
