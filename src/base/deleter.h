#pragma once
// unique_ptr deleter calling a C library's free function, for RAII over C handles.
namespace certnook {

template <auto Fn>
struct Deleter {
    template <class T>
    void operator()(T* p) const {
        Fn(p);
    }
};

}  // namespace certnook
