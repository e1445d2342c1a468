// Deep copies of owned members: every getter hands out a clone, every setter keeps one.
#pragma once

#include <memory>

template <class T>
T* cloneOf(const std::unique_ptr<T>& member) {
    return member ? member->clone() : nullptr;
}

// Replaces the member by a clone of the value; null clears.
template <class T>
void keepCopy(std::unique_ptr<T>* member, const T* value) {
    member->reset(value ? value->clone() : nullptr);
}
