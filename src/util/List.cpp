// List and ListIterator (List.h): the growable pointer array in which the
// XML parser stacks open elements, the message handler keeps rows and
// values, and the configuration units collect names.
#include "util/List.h"

#include <climits>
#include <cstdlib>
#include <cstring>

namespace {

// Grows `list` by ten slots. Returns false, leaving the list as it was, when
// the array cannot be enlarged.
bool growByTen(List* list) {
  if (list->capacity > INT_MAX - 10) return false;
  int wanted = list->capacity + 10;
  void* p = std::realloc(list->elements, sizeof(const void*) * wanted);
  if (p == nullptr) return false;
  list->elements = static_cast<const void**>(p);
  list->capacity = wanted;
  return true;
}

}  // namespace

List::List() : elementCount(0), capacity(0), elements(nullptr) {}

// Without memory for its own array the copy stays empty.
List::List(List* other) : elementCount(0), capacity(0), elements(nullptr) {
  if (other->capacity == 0) return;
  elements = static_cast<const void**>(
      std::malloc(sizeof(const void*) * other->capacity));
  if (elements == nullptr) return;
  for (int i = 0; i < other->capacity; i++) {
    elements[i] = i < other->elementCount ? other->elements[i] : nullptr;
  }
  elementCount = other->elementCount;
  capacity = other->capacity;
}

List::~List() { std::free(elements); }

// Without memory to grow the item is not added.
void List::add(const void* item) {
  if (elementCount >= capacity && !growByTen(this)) return;
  elements[elementCount++] = item;
}

void List::insert(int index, const void* item) {
  if (index < 0) return;
  if (index >= elementCount) {
    add(item);
    return;
  }
  if (elementCount >= capacity && !growByTen(this)) return;
  std::memmove(elements + index + 1, elements + index,
               sizeof(const void*) * (elementCount - index));
  elements[index] = item;
  elementCount++;
}

const void* List::remove(int index) {
  if (index < 0 || index >= elementCount) return nullptr;
  const void* item = elements[index];
  elementCount--;
  std::memmove(elements + index, elements + index + 1,
               sizeof(const void*) * (elementCount - index));
  return item;
}

int List::find(const void* key,
               int (*compare)(const void*, const void*)) const {
  for (int i = 0; i < elementCount; i++) {
    if (compare == nullptr ? elements[i] == key
                           : compare(elements[i], key) == 0) {
      return i;
    }
  }
  return -1;
}

int List::getCount() const { return elementCount; }

const void* List::get(int index) const { return elements[index]; }

const void* List::peek() const {
  return elementCount > 0 ? elements[elementCount - 1] : nullptr;
}

const void* List::pop() {
  return elementCount > 0 ? elements[--elementCount] : nullptr;
}

void List::clear() {
  elementCount = 0;
  for (int i = 0; i < capacity; i++) elements[i] = nullptr;
}

ListIterator List::iterator() const { return ListIterator(this); }

ListIterator::ListIterator(const List* list) : list(list), index(0) {}

bool ListIterator::hasNext() const { return index < list->getCount(); }

// Past the end there is no element to read: NULL, and the position stays.
const void* ListIterator::next() {
  if (!hasNext()) return nullptr;
  return list->get(index++);
}
