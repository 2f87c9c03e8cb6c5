// List: a growable array of untyped pointers, also used as a stack.
//
// The list never owns its elements: removing one or destroying the list
// leaves what they point to alone. The array grows ten slots at a time and
// never shrinks.
//
// Thread-safety: none; a list is used by one thread at a time.
#ifndef CPCI_UTIL_LIST_H_
#define CPCI_UTIL_LIST_H_

class ListIterator;

class List {
 public:
  List();
  explicit List(List* other);  // shallow copy: same pointers, own array
  virtual ~List();
  // A member-wise copy would share and free the array twice.
  List(const List&) = delete;
  List& operator=(const List&) = delete;

  // Appends item. Without memory to grow, the item is not added.
  void add(const void* item);
  // Puts item at index, moving later elements up; index >= count appends,
  // index < 0 does nothing.
  void insert(int index, const void* item);
  // Removes and returns the element at index; NULL when out of range.
  const void* remove(int index);
  // Position of the first element e with compare(e, key) == 0, or, with a
  // NULL compare, e == key; -1 if none.
  int find(const void* key, int (*compare)(const void*, const void*)) const;
  int getCount() const;
  const void* get(int index) const;  // no range check: 0 <= index < count
  const void* peek() const;          // the last element, or NULL when empty
  const void* pop();  // removes the last element; NULL when empty
  void clear();       // empties every slot; the array stays
  ListIterator iterator() const;

  int elementCount;
  int capacity;
  const void** elements;
};

// Walks a list from the front. Owns nothing.
class ListIterator {
 public:
  explicit ListIterator(const List* list);
  bool hasNext() const;
  const void* next();  // the next element; NULL past the end

  const List* list;
  int index;
};

#endif  // CPCI_UTIL_LIST_H_
