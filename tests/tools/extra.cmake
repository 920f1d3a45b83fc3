tv4_embed_tree(${name} SYMBOL test_tree BASE ${dir}/fixture_tree)
