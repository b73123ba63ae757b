"""The model on the host's side: fitting fine-tune heads (fit) and scoring
batches of entities, in this process or on Dask workers (scoring)."""
