"""The request loop every oracle script shares with testing/codec_oracle.cc.

The C++ side writes a directory holding "requests" (one "op level index" line
each) and "in-<index>" files; the script answers each request it can in
"out-<index>". A request the reference refuses (an exception listed in
`refused`) or does not know (the answer is None) gets no output file, which
the C++ side reads as "refused".
"""


def serve(directory, answer, refused=(Exception,)):
    with open(f"{directory}/requests") as f:
        requests = [line.split() for line in f if line.strip()]
    for op, level, index in requests:
        with open(f"{directory}/in-{index}", "rb") as f:
            data = f.read()
        try:
            out = answer(op, level, data)
        except refused:
            continue
        if out is None:
            continue
        with open(f"{directory}/out-{index}", "wb") as f:
            f.write(out)
