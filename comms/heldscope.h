// Objects gathered on one thread within nested scopes, each held with one
// reference, and handed over when the outermost scope ends: the monitors whose
// wakes a worker's pass holds back, the connections whose results it sends.
#pragma once
#include <vector>

template <class T>
class HELDONTHREAD {
 public:
  // A scope begins.
  void Enter() { ++m_depth; }
  // A scope ends: 1 when it was the outermost (the caller then takes the
  // objects with Take and gives the scope up with Leave).
  int Outermost() const { return m_depth == 1; }
  void Leave() { --m_depth; }
  // Within a scope: keeps the object (a reference taken once) and answers 1;
  // 0 outside any scope.
  int Keep(T* object) {
    if (m_depth <= 0) return 0;
    for (T* kept : m_objects)
      if (kept == object) return 1;
    object->AddRef();
    m_objects.push_back(object);
    return 1;
  }
  // Hands over what was kept, with its references.
  std::vector<T*> Take() {
    std::vector<T*> taken;
    taken.swap(m_objects);
    return taken;
  }
  int Empty() const { return m_objects.empty(); }

 private:
  int m_depth = 0;
  std::vector<T*> m_objects;
};
