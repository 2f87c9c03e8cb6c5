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

  void add(const void* item);
  void insert(int index, const void* item);
  const void* remove(int index);
  int find(const void* key, int (*compare)(const void*, const void*)) const;
  int getCount() const;
  const void* get(int index) const;  // no range check: 0 <= index < count
  const void* peek() const;
  const void* pop();
  void clear();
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
  const void* next();

  const List* list;
  int index;
};

#endif  // CPCI_UTIL_LIST_H_
