"""The record loop of save2faiss written in plain Python: the reference the
ingestion tests compare the module with, and the ingestion benchmark's
other side."""


def python_save2faiss(
    ns,
    datas,
    input_fieldnames,
    labels,
    output_fields,
    embedding_model,
    src_data_save_path,
    save_dir,
    batch=400,
    temp_dir="temp_faiss_chunks",
    is_save_each_field=True,
):
    """save2faiss's body in plain Python. `ns` is the namespace the names
    save_list2faiss, trange and build_faiss are looked up in."""
    metadatas = []
    texts = []
    if is_save_each_field:
        ns.save_list2faiss(embedding_model, output_fields, save_dir, labels)
    is_list = isinstance(datas, list)
    for i in ns.trange(len(datas), desc="构建文档中"):
        row = datas[i] if is_list else datas.iloc[i]
        text = ""
        for field in input_fieldnames:
            if type(field) is not str and field is not None:
                raise TypeError(f"Expected str, got {type(field).__name__}")
            text += field + ": "
            try:
                text += row[field] + "\n"
            except Exception:
                print(f"{row} 存在nan。忽略")
                text += " \n"
        texts.append(text)
        metadata = {}
        for f in output_fields:
            if type(f) is not str and f is not None:
                raise TypeError(f"Expected str, got {type(f).__name__}")
            metadata[f] = row[f]
        metadatas.append(metadata)
    ns.build_faiss(texts, metadatas, batch, embedding_model, temp_dir, src_data_save_path)
