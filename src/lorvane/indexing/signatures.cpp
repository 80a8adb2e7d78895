/*
 * Holds the constant tables that describe the module's functions and gives out a range over them.
 * Each parameter array feeds one row of kFunctions, which joins it to a name, a head line, a
 * docstring and the body that runs the call. Parameter order is shared with the arg enums in
 * signatures.hpp, by which bodies read their arguments, so the two must change together.
 * Annotations are stored as enum values, and annotation_text turns them into text.
 */
#include "signatures.hpp"

#include <iterator>

#include "construction/construction.hpp"
#include "ingestion/ingestion.hpp"
#include "retrieval/retrieval.hpp"

namespace lorvane {
namespace {

using A = Annotation;
using D = Default;

constexpr Param kAutoChunksize[] = {{"total_num"}};

constexpr Param kLoadFaiss[] = {{"faiss_path"}, {"embedding_model"}};

// Defaulted parameters must come last, because required_count stops at the first entry with a
// default. Here it counts user_content, faiss_path and embedding_model and returns 3.
constexpr Param kRecallFaiss[] = {
    {"user_content", A::str},
    {"faiss_path"},
    {"embedding_model"},
    {"topk", A::int_, D::int_, 8},
    {"with_score", A::bool_, D::true_},
};

// Initialisers are positional, so the 0 before "faiss_chunks" only fills default_int to let the
// text land in default_str. chunk_size defaults to None through D::none, which still makes it
// optional.
constexpr Param kBuildFaissInChunks[] = {
    {"text_embeddings"},
    {"metadatas"},
    {"embedding_model"},
    {"chunk_size", A::none, D::none},
    {"output_dir", A::none, D::str, 0, "faiss_chunks"},
};

constexpr Param kBuildFaiss[] = {
    {"texts"}, {"metadatas"}, {"batch"}, {"embedding_model"}, {"tmp_output_dir"}, {"save_path"},
};

// The head of save_list2faiss spans several lines; `batch` sits on line 182.
constexpr Param kSaveList2Faiss[] = {
    {"embedding_model"},
    {"output_fields", A::list_str},
    {"save_dir", A::str},
    {"labels", A::dict, D::none},
    {"texts", A::list, D::none},
    {"metadatas", A::list, D::none},
    {"batch", A::int_, D::int_, 400, nullptr, 182},
    {"temp_dir", A::none, D::str, 0, "temp_faiss_chunks"},
};

// The fillers after D::required in datas are there to reach admits_table, the last field. Its
// conversion line stays 0, so a failed conversion reports the head line, 208.
constexpr Param kSave2Faiss[] = {
    {"datas", A::list_dict, D::required, 0, nullptr, 0, true},
    {"input_fieldnames", A::list_str},
    {"labels"},
    {"output_fields", A::list_str},
    {"embedding_model"},
    {"src_data_save_path", A::str},
    {"save_dir", A::str},
    {"batch", A::int_, D::int_, 400},
    {"temp_dir", A::none, D::str, 0, "temp_faiss_chunks"},
    {"is_save_each_field", A::bool_, D::true_},
};

constexpr const char kAutoChunksizeDoc[] = "\n    自适应选择chunk_size\n    ";
constexpr const char kRecallFaissDoc[] = "关键内容召回";
constexpr const char kBuildFaissInChunksDoc[] =
    "\n"
    "    分批构建FAISS数据库并合并\n"
    "\n"
    "    Args:\n"
    "        text_embeddings: (text, embedding) 元组列表\n"
    "        metadatas: 元数据字典列表\n"
    "        embedding_model: 嵌入模型\n"
    "        chunk_size: 每个分块的大小\n"
    "        output_dir: 临时分块保存目录\n"
    "    ";

// Taking the array by reference lets N be deduced from its length, 5 for kRecallFaiss; a plain
// pointer would not compile here.
template <std::size_t N>
constexpr std::size_t count_of(const Param (&)[N]) {
    return N;
}

const FunctionSpec kFunctions[] = {
    {"auto_chunksize", "lorvane.indexing.faiss_builder.auto_chunksize", 10, kAutoChunksize,
     count_of(kAutoChunksize), kAutoChunksizeDoc, construction::auto_chunksize},
    {"load_faiss", "lorvane.indexing.faiss_builder.load_faiss", 20, kLoadFaiss,
     count_of(kLoadFaiss), nullptr, retrieval::load_faiss},
    {"recall_faiss", "lorvane.indexing.faiss_builder.recall_faiss", 30, kRecallFaiss,
     count_of(kRecallFaiss), kRecallFaissDoc, retrieval::recall_faiss},
    {"build_faiss_in_chunks", "lorvane.indexing.faiss_builder.build_faiss_in_chunks", 43,
     kBuildFaissInChunks, count_of(kBuildFaissInChunks), kBuildFaissInChunksDoc,
     construction::build_faiss_in_chunks},
    {"build_faiss", "lorvane.indexing.faiss_builder.build_faiss", 157, kBuildFaiss,
     count_of(kBuildFaiss), nullptr, construction::build_faiss},
    {"save_list2faiss", "lorvane.indexing.faiss_builder.save_list2faiss", 175, kSaveList2Faiss,
     count_of(kSaveList2Faiss), nullptr, ingestion::save_list2faiss},
    {"save2faiss", "lorvane.indexing.faiss_builder.save2faiss", 208, kSave2Faiss,
     count_of(kSave2Faiss), nullptr, ingestion::save2faiss},
};

// kSave2Faiss has exactly 10 entries, the current limit, so one more parameter there stops the
// build until kMaxParams is raised.
static_assert(count_of(kSave2Faiss) <= kMaxParams, "a call holds at most kMaxParams arguments");
static_assert(count_of(kSaveList2Faiss) <= kMaxParams, "a call holds at most kMaxParams arguments");

}  // namespace

// The range points into the static table, so callers may keep it but must not free it.
FunctionRange module_functions() { return {std::begin(kFunctions), std::end(kFunctions)}; }

const char* annotation_text(Annotation annotation) noexcept {
    switch (annotation) {
        case Annotation::str:
            return "str";
        case Annotation::int_:
            return "int";
        case Annotation::bool_:
            return "bool";
        case Annotation::list:
            return "list";
        case Annotation::list_str:
            return "list[str]";
        case Annotation::list_dict:
            return "list[dict]";
        case Annotation::dict:
            return "dict";
        // Leaves the switch for the shared nullptr return, which tells callers there is no
        // annotation to show.
        case Annotation::none:
            break;
    }
    return nullptr;
}

}  // namespace lorvane
