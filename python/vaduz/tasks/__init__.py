"""What a query asks for: the label SQL of its target (labels), the analysed
query with its cut-off and population (query), and one module per task kind
(binary, regression, multiclass, ranking, forecast; base says what a kind
is) holding how it is predicted, labelled and scored."""
