// The seven module functions and the positions of their parameters, which
// the bodies use to read their bound arguments.
#pragma once

#include <cstddef>

#include "signature.hpp"

namespace lorvane {

struct FunctionRange {
    const FunctionSpec* first;
    const FunctionSpec* last;
    const FunctionSpec* begin() const { return first; }
    const FunctionSpec* end() const { return last; }
};

// In the order the namespace binds them.
FunctionRange module_functions();

namespace arg {
namespace auto_chunksize {
enum : std::size_t { total_num };
}
namespace load_faiss {
enum : std::size_t { faiss_path, embedding_model };
}
namespace recall_faiss {
enum : std::size_t { user_content, faiss_path, embedding_model, topk, with_score };
}
namespace build_faiss_in_chunks {
enum : std::size_t { text_embeddings, metadatas, embedding_model, chunk_size, output_dir };
}
namespace build_faiss {
enum : std::size_t { texts, metadatas, batch, embedding_model, tmp_output_dir, save_path };
}
namespace save_list2faiss {
enum : std::size_t {
    embedding_model,
    output_fields,
    save_dir,
    labels,
    texts,
    metadatas,
    batch,
    temp_dir
};
}
namespace save2faiss {
enum : std::size_t {
    datas,
    input_fieldnames,
    labels,
    output_fields,
    embedding_model,
    src_data_save_path,
    save_dir,
    batch,
    temp_dir,
    is_save_each_field
};
}
}  // namespace arg

}  // namespace lorvane
