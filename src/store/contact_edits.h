// The checks a client record passes before it is stored: list and messenger clean-up, the
// next-contact date and the birthday. Shared by the card's saves and the imports' batches.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "store/contacts.h"

namespace orbalt::store {

// Trimmed values without empty ones and without repeats ignoring case (the first spelling
// met stays), in their order.
base::List<std::string> cleanList(const base::List<std::string>& list);
// Trimmed entries that have both a type and a value, in their order; repeats stay.
base::List<Messenger> cleanMessengers(const base::List<Messenger>& list);
// "YYYY-MM-DD HH:MM" (the hour may have one digit) or "YYYY-MM-DD", a real date; the first
// capital T may stand for the space, as browsers send it. Empty is valid. The normalised text
// as written, or "неверная дата следующего контакта: %s".
base::Result<std::string> validNext(std::string_view text);
// "YYYY-MM-DD" before `now` (the date as UTC midnight), or "--MM-DD" for a birthday without a
// year (29 February included). Empty is valid. The trimmed text, or "неверная дата рождения: %s".
base::Result<std::string> validBirthday(std::string_view text, base::Time now = base::Time::Now());
// Normalises the contact in place; the first failing check, in order, is returned.
base::Result<> clean(Contact& c);
// A new organisation of that name, made at `now`, everything else empty.
Org orgNamed(std::string_view name, const base::Time& now);
// Whether an id has the form NewID gives it: 10 lower-case hexadecimal characters.
bool recordIDForm(std::string_view id);

}  // namespace orbalt::store
