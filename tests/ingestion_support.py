"""Pieces shared by the ingestion tests and the ingestion benchmark: call
recorders to install in the module namespace, and the record loop of
save2faiss written in plain Python."""


class Recorder:
    """Stands in for a module function: keeps the positional arguments of each
    call (and any keywords), logs the call, and returns `result`."""

    def __init__(self, name, log=None, result="db"):
        self.name = name
        self.calls = []
        self.log = log if log is not None else []
        self.result = result

    def __call__(self, *args, **kwargs):
        self.calls.append(args if not kwargs else (args, kwargs))
        self.log.append(self.name)
        print(f"<{self.name}>")
        return self.result


class RecordingTrange:
    """A trange that shows each bar as one line on standard output, so that its
    description and place among the printed lines can be checked."""

    def __init__(self, log=None):
        self.calls = []
        self.log = log if log is not None else []

    def __call__(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        self.log.append("trange")
        print(f"<trange {args} {kwargs}>")
        return range(*args)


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
