# The one pin list of third-party parsing code: the tree-sitter runtime and every grammar package,
# fetched from the npm registry with `npm pack` and checked against the registry's integrity hash.
#
# qv_grammar_runtime(PACKAGE name VERSION v INTEGRITY sha512-... LICENSE id
#                    SOURCE file INCLUDE dir PRIVATE_INCLUDE dir)
# qv_grammar_pin(ID PACKAGE name VERSION v LICENSE id INTEGRITY sha512-...)
# qv_grammar_unit(ID DIR folder SOURCES files... ENTRY symbol [DEFINES NAME=VALUE...])
#   One compiled grammar of package ID: its generated sources inside DIR (each unit gets DIR as
#   its own include folder, since packages ship differing tree_sitter/parser.h copies), and the
#   language entry point it exports. Sources are listed explicitly: some packages also ship
#   parsers for other ABIs or scanner pieces that are included, not compiled, on their own.
#
# Changing anything here (or the compiler) selects a fresh cache folder; see grammars.cmake.

qv_grammar_runtime(PACKAGE tree-sitter VERSION 0.25.1 LICENSE MIT
  INTEGRITY sha512-mrcEdkYtHfrK1A6fs3O6FxkBo0Qig5XUXqHhxUOQu0bmPo00QF4XaSx4edpazdHwxnSCjlGKGgIqWdaN4dvTLA==
  SOURCE vendor/tree-sitter/lib/src/lib.c
  INCLUDE vendor/tree-sitter/lib/include
  PRIVATE_INCLUDE vendor/tree-sitter/lib/src)

qv_grammar_pin(python PACKAGE tree-sitter-python VERSION 0.25.0 LICENSE MIT
  INTEGRITY sha512-eCmJx6zQa35GxaCtQD+wXHOhYqBxEL+bp71W/s3fcDMu06MrtzkVXR437dRrCrbrDbyLuUDJpAgycs7ncngLXw==)
qv_grammar_unit(python DIR src SOURCES parser.c scanner.c ENTRY tree_sitter_python)

qv_grammar_pin(javascript PACKAGE tree-sitter-javascript VERSION 0.25.0 LICENSE MIT
  INTEGRITY sha512-1fCbmzAskZkxcZzN41sFZ2br2iqTYP3tKls1b/HKGNPQUVOpsUxpmGxdN/wMqAk3jYZnYBR1dd/y/0avMeU7dw==)
qv_grammar_unit(javascript DIR src SOURCES parser.c scanner.c ENTRY tree_sitter_javascript)

qv_grammar_pin(typescript PACKAGE tree-sitter-typescript VERSION 0.23.2 LICENSE MIT
  INTEGRITY sha512-e04JUUKxTT53/x3Uq1zIL45DoYKVfHH4CZqwgZhPg5qYROl5nQjV+85ruFzFGZxu+QeFVbRTPDRnqL9UbU4VeA==)
qv_grammar_unit(typescript DIR typescript/src SOURCES parser.c scanner.c ENTRY tree_sitter_typescript)
qv_grammar_unit(typescript DIR tsx/src SOURCES parser.c scanner.c ENTRY tree_sitter_tsx)

qv_grammar_pin(go PACKAGE tree-sitter-go VERSION 0.25.0 LICENSE MIT
  INTEGRITY sha512-APBc/Dq3xz/e35Xpkhb1blu5UgW+2E3RyGWawZSCNcbGwa7jhSQPS8KsUupuzBla8PCo8+lz9W/JDJjmfRa2tw==)
qv_grammar_unit(go DIR src SOURCES parser.c ENTRY tree_sitter_go)

qv_grammar_pin(java PACKAGE tree-sitter-java VERSION 0.23.5 LICENSE MIT
  INTEGRITY sha512-Yju7oQ0Xx7GcUT01mUglPP+bYfvqjNCGdxqigTnew9nLGoII42PNVP3bHrYeMxswiCRM0yubWmN5qk+zsg0zMA==)
qv_grammar_unit(java DIR src SOURCES parser.c ENTRY tree_sitter_java)

qv_grammar_pin(rust PACKAGE tree-sitter-rust VERSION 0.24.0 LICENSE MIT
  INTEGRITY sha512-NWemUDf629Tfc90Y0Z55zuwPCAHkLxWnMf2RznYu4iBkkrQl2o/CHGB7Cr52TyN5F1DAx8FmUnDtCy9iUkXZEQ==)
qv_grammar_unit(rust DIR src SOURCES parser.c scanner.c ENTRY tree_sitter_rust)

qv_grammar_pin(c PACKAGE tree-sitter-c VERSION 0.24.1 LICENSE MIT
  INTEGRITY sha512-lkYwWN3SRecpvaeqmFKkuPNR3ZbtnvHU+4XAEEkJdrp3JfSp2pBrhXOtvfsENUneye76g889Y0ddF2DM0gEDpA==)
qv_grammar_unit(c DIR src SOURCES parser.c ENTRY tree_sitter_c)

qv_grammar_pin(cpp PACKAGE tree-sitter-cpp VERSION 0.23.4 LICENSE MIT
  INTEGRITY sha512-qR5qUDyhZ5jJ6V8/umiBxokRbe89bCGmcq/dk94wI4kN86qfdV8k0GHIUEKaqWgcu42wKal5E97LKpLeVW8sKw==)
qv_grammar_unit(cpp DIR src SOURCES parser.c scanner.c ENTRY tree_sitter_cpp)

qv_grammar_pin(c_sharp PACKAGE tree-sitter-c-sharp VERSION 0.24.0 LICENSE MIT
  INTEGRITY sha512-M7VLq8mZEmPz3HNyocw484Pdai/DdSycrSlFrLqzjmhUPqhph3VellWbtx9mWcyTXgHWpNQzymFDrLt8IIna5w==)
qv_grammar_unit(c_sharp DIR src SOURCES parser.c scanner.c ENTRY tree_sitter_c_sharp)

qv_grammar_pin(ruby PACKAGE tree-sitter-ruby VERSION 0.23.1 LICENSE MIT
  INTEGRITY sha512-d9/RXgWjR6HanN7wTYhS5bpBQLz1VkH048Vm3CodPGyJVnamXMGb8oEhDypVCBq4QnHui9sTXuJBBP3WtCw5RA==)
qv_grammar_unit(ruby DIR src SOURCES parser.c scanner.c ENTRY tree_sitter_ruby)

qv_grammar_pin(php PACKAGE tree-sitter-php VERSION 0.24.2 LICENSE MIT
  INTEGRITY sha512-zwgAePc/HozNaWOOfwRAA+3p8yhuehRw8Fb7vn5qd2XjiIc93uJPryDTMYTSjBRjVIUg/KY6pM3rRzs8dSwKfw==)
qv_grammar_unit(php DIR php/src SOURCES parser.c scanner.c ENTRY tree_sitter_php)

qv_grammar_pin(kotlin PACKAGE @tree-sitter-grammars/tree-sitter-kotlin VERSION 1.1.0 LICENSE MIT
  INTEGRITY sha512-vlVXaxEE8t2kpJgfZpa8XVvxcnKw9AYtRTgy7KWjsDmAsadk06RxAT80IXOgGQnmM9i/orQn1nD84gPNUHu6DQ==)
qv_grammar_unit(kotlin DIR src SOURCES parser.c scanner.c ENTRY tree_sitter_kotlin)

qv_grammar_pin(swift PACKAGE tree-sitter-swift VERSION 0.7.1 LICENSE MIT
  INTEGRITY sha512-pneKVTuGamaBsqqqfB9BvNQjktzh/0IVPR54jLB5Fq/JTDQwYHd0Wo6pVyZ5jAYpbztzq+rJ/rpL9ruxTmSoKw==)
# src/ also holds parser_abi13.c and parser_abi14.c: only parser.c is the current one.
qv_grammar_unit(swift DIR src SOURCES parser.c scanner.c ENTRY tree_sitter_swift)

qv_grammar_pin(scala PACKAGE tree-sitter-scala VERSION 0.24.0 LICENSE MIT
  INTEGRITY sha512-vkMuAUrBZ1zZz2XcGDQk18Kz73JkpgaeXzbNVobPke0G35sd9jH32aUxG6OLRKM7et0TbsfqkWf4DeJoGk4K1g==)
qv_grammar_unit(scala DIR src SOURCES parser.c scanner.c ENTRY tree_sitter_scala)

qv_grammar_pin(lua PACKAGE @tree-sitter-grammars/tree-sitter-lua VERSION 0.4.1 LICENSE MIT
  INTEGRITY sha512-EwagFaU6ZveVk18/Y8qUhZkkiBKnQ7dSCHbm//TUroLVKy3i1rOYGy/cNHtSkAb1eDvS1HhCLybH2S541Cya/g==)
qv_grammar_unit(lua DIR src SOURCES parser.c scanner.c ENTRY tree_sitter_lua)

qv_grammar_pin(haskell PACKAGE tree-sitter-haskell VERSION 0.23.1 LICENSE MIT
  INTEGRITY sha512-qG4CYhejveu9DLMLEGBz/n9/TTeGSFLC6wniwOgG6m8/v7Dng8qR0ob0EVG7+XH+9WiOxohpGA23EhceWuxY4w==)
qv_grammar_unit(haskell DIR src SOURCES parser.c scanner.c ENTRY tree_sitter_haskell)

qv_grammar_pin(ocaml PACKAGE tree-sitter-ocaml VERSION 0.24.2 LICENSE MIT
  INTEGRITY sha512-H0RAeCepIyXyTPCQra6yMd7Bn5ZBYkIaddzdLNwVZpM9mCe2e8av+3O6Ojl7Z8YHrV/kYsfHvI2y+Hh7qzcYQQ==)
qv_grammar_unit(ocaml DIR grammars/ocaml/src SOURCES parser.c scanner.c ENTRY tree_sitter_ocaml)
qv_grammar_unit(ocaml DIR grammars/interface/src SOURCES parser.c scanner.c ENTRY tree_sitter_ocaml_interface)

qv_grammar_pin(elixir PACKAGE tree-sitter-elixir VERSION 0.3.5 LICENSE Apache-2.0
  INTEGRITY sha512-xozQMvYK0aSolcQZAx2d84Xe/YMWFuRPYFlLVxO01bM2GITh5jyiIp0TqPCQa8754UzRAI7A83hZmfiYub5TZQ==)
qv_grammar_unit(elixir DIR src SOURCES parser.c scanner.c ENTRY tree_sitter_elixir)

qv_grammar_pin(julia PACKAGE tree-sitter-julia VERSION 0.23.1 LICENSE MIT
  INTEGRITY sha512-3vShY0GIu8ajR6hXzE0pyUk6kkfg4pGx3Bfzm6lGmR9aC3fe+LgoBMlaFJ7JY+t0fNFccc77J8HVP67ukuDMxQ==)
qv_grammar_unit(julia DIR src SOURCES parser.c scanner.c ENTRY tree_sitter_julia)

qv_grammar_pin(r PACKAGE @eagleoutice/tree-sitter-r VERSION 1.1.2 LICENSE MIT
  INTEGRITY sha512-HR0RyoI5uxcfsdZvTMqSM8GJyGo6DQTkfdgqygQ6N+D0KQObRH4RxYgBZ6ePsGq/36RBAqv8y0NeQvAFL2N4dQ==)
qv_grammar_unit(r DIR src SOURCES parser.c scanner.c ENTRY tree_sitter_r)

# A fork of tree-sitter-dart that parses Dart 3 (class modifiers, patterns, records, extension types).
qv_grammar_pin(dart PACKAGE @sengac/tree-sitter-dart VERSION 1.1.6 LICENSE ISC
  INTEGRITY sha512-lLsF6pVmsC8+JkCnSvRzqa1jJYs+129EOn93MZCsvNnmDrZ2gcEaiqhTj69ttsjQZ2sR+LNxumdphHsw/Ln0Ew==)
qv_grammar_unit(dart DIR src SOURCES parser.c scanner.c ENTRY tree_sitter_dart)

qv_grammar_pin(zig PACKAGE @tree-sitter-grammars/tree-sitter-zig VERSION 1.1.2 LICENSE MIT
  INTEGRITY sha512-J0L31HZ2isy3F5zb2g5QWQOv2r/pbruQNL9ADhuQv2pn5BQOzxt80WcEJaYXBeuJ8GHxVT42slpCna8k1c8LOw==)
qv_grammar_unit(zig DIR src SOURCES parser.c ENTRY tree_sitter_zig)

qv_grammar_pin(qmljs PACKAGE tree-sitter-qmljs VERSION 0.3.1 LICENSE MIT
  INTEGRITY sha512-A7FGIqs6YNqF5Y5shwzmiDlKGwjIAPK7HWt0Z4bVa1gMeh4glAoPHr/Mu7lDLpQHzxHp7osdv+HjP1RSMQpoKg==)
qv_grammar_unit(qmljs DIR src SOURCES parser.c scanner.c ENTRY tree_sitter_qmljs)

qv_grammar_pin(perl PACKAGE tree-sitter-perl VERSION 2.0.0 LICENSE MIT
  INTEGRITY sha512-sKZfFIvw5S18UHHAMe7rRpuZzzkLxaeslmZeflPlFKLfKAWCT8XAIqu/IBWzWR5phkMTZM3DxqOxX2IXC51SdA==)
qv_grammar_unit(perl DIR src SOURCES parser.c scanner.c ENTRY tree_sitter_perl)

qv_grammar_pin(objc PACKAGE tree-sitter-objc VERSION 3.0.2 LICENSE MIT
  INTEGRITY sha512-Hs0ohmx1u5M+0K7efoW+dv/corhBsfjftfIYLtp7dSGeJ+Zj4c33tDIboBYLs6qijRlz6wtHFxa0YX+FibLulA==)
qv_grammar_unit(objc DIR src SOURCES parser.c ENTRY tree_sitter_objc)

qv_grammar_pin(groovy PACKAGE tree-sitter-groovy VERSION 0.1.2 LICENSE MIT
  INTEGRITY sha512-4dDUP3XKMwKfDCkm50EmUGPHblyPw0oXTv2ce0VrVYv8erxntsM3WTThC+vZgYT2yh+rYbbDVLsjvfGnHJQ8aw==)
qv_grammar_unit(groovy DIR src SOURCES parser.c ENTRY tree_sitter_groovy)

qv_grammar_pin(solidity PACKAGE tree-sitter-solidity VERSION 1.2.13 LICENSE MIT
  INTEGRITY sha512-nO2AbcAuz2Qba8JnPNe/3FVjRRvGY3ApxSJ8UPIzfynJm4PYCMbBoXxxbprvMgjCbGYR/ZrHGIPKzXV7zBa+lQ==)
qv_grammar_unit(solidity DIR src SOURCES parser.c ENTRY tree_sitter_solidity)

# Serves both verilog and systemverilog. Its parser.c is the largest here (64 MB, 8 to 10 s at -O2).
qv_grammar_pin(systemverilog PACKAGE tree-sitter-systemverilog VERSION 0.4.1 LICENSE MIT
  INTEGRITY sha512-JDRaC9mKBRT+qNWTYA4ydIYAIFWcJ23ONpD6ugZpCIKY7NZzEowl72ZsKoo0Nk8gS/U+CtVks5X97endIwnJRw==)
qv_grammar_unit(systemverilog DIR src SOURCES parser.c ENTRY tree_sitter_systemverilog)

qv_grammar_pin(pascal PACKAGE tree-sitter-pascal VERSION 0.0.1 LICENSE MIT
  INTEGRITY sha512-GV2xnNuwAyM9wSJpsBekqFGKpBO90WnbO/tvwzJYX6SwKoTLdQ0Mg9HeoAiUUtLi3VNjUmtsAAfj2YN3KlH0gA==)
qv_grammar_unit(pascal DIR src SOURCES parser.c ENTRY tree_sitter_pascal)

qv_grammar_pin(elm PACKAGE @elm-tooling/tree-sitter-elm VERSION 5.9.4 LICENSE MIT
  INTEGRITY sha512-GHwITgrzqdUHH1UJhVrH1OutbYPgyFPk7TIZpOeyXCyQtQAyrJd4l9ghLu6p6yWz6ikYlKjWTMqOd49P/VdZdA==)
qv_grammar_unit(elm DIR src SOURCES parser.c scanner.c ENTRY tree_sitter_elm)

qv_grammar_pin(fsharp PACKAGE tree-sitter-fsharp VERSION 0.3.12 LICENSE MIT
  INTEGRITY sha512-w+f/WRAGJnzJygr1DgC9ivIA1hg+RuI/AbGVzUvVdjmT9jWkCapCaFurlwJIZnoJKRjPL3Z+6N9Q2VNwgCwcTg==)
qv_grammar_unit(fsharp DIR fsharp/src SOURCES parser.c scanner.c ENTRY tree_sitter_fsharp)

qv_grammar_pin(clojure PACKAGE @yogthos/tree-sitter-clojure VERSION 0.0.14 LICENSE CC0-1.0
  INTEGRITY sha512-t/FvXa0fbkKw4MJ5I+ohgC39jQmUT/LUeA1HWXWCasETEiNjJ7Hr9yPrhE/fuAkut7HpNRmWLfqePn204hnssw==)
qv_grammar_unit(clojure DIR src SOURCES parser.c ENTRY tree_sitter_clojure)

qv_grammar_pin(commonlisp PACKAGE tree-sitter-commonlisp VERSION 0.4.1 LICENSE MIT
  INTEGRITY sha512-owvpVac4HiCt0vAAndrDRGL9YgIFjNVvrEIf1/9x15TZwjKTsTGuldD7C2myV/pOU3zeaHEoSNUvY+DftpLRLQ==)
qv_grammar_unit(commonlisp DIR src SOURCES parser.c ENTRY tree_sitter_commonlisp)

qv_grammar_pin(gdscript PACKAGE tree-sitter-gdscript VERSION 6.1.0 LICENSE MIT
  INTEGRITY sha512-Uy5+GWLkec2JaS1mamiJYsC9j/JoW2FxFq4bnji95gyTtMTsqO6+RSVIaBTU/vRGSNEi3PVDZzyV0j3B4RdntA==)
qv_grammar_unit(gdscript DIR src SOURCES parser.c scanner.c ENTRY tree_sitter_gdscript)

qv_grammar_pin(odin PACKAGE tree-sitter-odin VERSION 1.3.0 LICENSE MIT
  INTEGRITY sha512-Iop/NTLacWNsWzUV+FCW1AxV+6yDUPsYVz3LqqSkMfWpqL4hwYdKzOk+i0v5K14pFEe6DCb0YPSnaC0IPm43fQ==)
qv_grammar_unit(odin DIR src SOURCES parser.c scanner.c ENTRY tree_sitter_odin)

qv_grammar_pin(d PACKAGE tree-sitter-d VERSION 0.8.2 LICENSE MIT
  INTEGRITY sha512-DR4W4BR+KCp777s2TNooMSRZ4ZUq/tJSacp0ew7eIuvghtSdbKVHzJcktA6/MTsgptak5R1vT9ebN0PPwy3SXw==)
qv_grammar_unit(d DIR src SOURCES parser.c scanner.c ENTRY tree_sitter_d)

qv_grammar_pin(matlab PACKAGE tree-sitter-matlab VERSION 1.0.17 LICENSE ISC
  INTEGRITY sha512-PJ9HFmYmRiP5wW04cjBxXbC8IuOwiMzEt+lTpQLtpQpft/T0jrO3CA0Whb4wEjuuWaiy/EZEVUp8mkhhflqyNg==)
qv_grammar_unit(matlab DIR src SOURCES parser.c scanner.cc ENTRY tree_sitter_matlab)

qv_grammar_pin(sfapex PACKAGE tree-sitter-sfapex VERSION 3.0.0 LICENSE MIT
  INTEGRITY sha512-AGwAjSr9WDM+1IgqpQfYEsi+FN4zjGaagPEU9RGrO7abNVc51X6gaAnBEdl7FMVAxEH1qWgHO8nO2Nbb8jOgAA==)
qv_grammar_unit(sfapex DIR apex/src SOURCES parser.c ENTRY tree_sitter_apex)

qv_grammar_pin(powershell PACKAGE tree-sitter-powershell VERSION 0.26.4 LICENSE MIT
  INTEGRITY sha512-5RwNW/qN/cKArZY0znvTOG+OWSau7Agel5K0A8KQ5Nubw/4SyZ5KC02RKCaYcA2ur5UQ8esyxe9+6yXup2MXkw==)
qv_grammar_unit(powershell DIR src SOURCES parser.c scanner.c ENTRY tree_sitter_powershell)

qv_grammar_pin(starlark PACKAGE tree-sitter-starlark VERSION 1.3.0 LICENSE MIT
  INTEGRITY sha512-23BgGxRSbWHq6xMR3zSsLsCfTM6iy3Cweg60QHMLzlR16z1zwilbwPItrKKCuYgeGH7SAL5eG2BUBr3yEYM+hw==)
qv_grammar_unit(starlark DIR src SOURCES parser.c scanner.c ENTRY tree_sitter_starlark)

qv_grammar_pin(nix PACKAGE tree-sitter-nix VERSION 0.0.2 LICENSE MIT
  INTEGRITY sha512-rPYc7NUi6hPOyFSoVdCVC9feqBk0kJ0Z3ftTWXo1ubyyKzPM5tJP6mD6xYl0gN45oh9GHGzvTbOmmwIk0XOj5A==)
qv_grammar_unit(nix DIR src SOURCES parser.c scanner.c ENTRY tree_sitter_nix)

qv_grammar_pin(luau PACKAGE tree-sitter-luau VERSION 1.2.0 LICENSE MIT
  INTEGRITY sha512-2LBeROsknOCLzryCFyqTgZ6AXiEl4U0/f32ILn7BQWCPABVtNwNh9U+MDnSUrGJRNvFicrfh+KcVRyKtG0ZEuQ==)
qv_grammar_unit(luau DIR src SOURCES parser.c scanner.c ENTRY tree_sitter_luau)

qv_grammar_pin(tlaplus PACKAGE @tlaplus/tree-sitter-tlaplus VERSION 1.5.0 LICENSE MIT
  INTEGRITY sha512-racRCBwSDSm+7PNUnsrTaMq1CAfBQLjoIS6SJtyxr8Ko9aq4gncgB9ILk7ZDatndN0r+9Hk0QzTeS8kioXgr8A==)
qv_grammar_unit(tlaplus DIR src SOURCES parser.c scanner.c ENTRY tree_sitter_tlaplus)

qv_grammar_pin(glsl PACKAGE tree-sitter-glsl VERSION 0.2.0 LICENSE MIT
  INTEGRITY sha512-yrbxOLwB4pVqxCgBSCAN4HqoMnoCUo86ih2y+kNwWMNfGOpIHE6wvh0QU557hvNTJT9X1BAM9aH1MU/Itxnq3A==)
qv_grammar_unit(glsl DIR src SOURCES parser.c ENTRY tree_sitter_glsl)

qv_grammar_pin(bash PACKAGE tree-sitter-bash VERSION 0.25.1 LICENSE MIT
  INTEGRITY sha512-7hMytuYIMoXOq24yRulgIxthE9YmggZIOHCyPTTuJcu6EU54tYD+4G39cUb28kxC6jMf/AbPfWGLQtgPTdh3xw==)
qv_grammar_unit(bash DIR src SOURCES parser.c scanner.c ENTRY tree_sitter_bash)

qv_grammar_pin(html PACKAGE tree-sitter-html VERSION 0.23.2 LICENSE MIT
  INTEGRITY sha512-TN+l+7cCeLx9db/1RhRSqMAZO/266Oh2BHb8J8hMSSFLuzYvFTYP/UnD3S0mny5awzw05KzFNgu2vnwzN9wVJg==)
qv_grammar_unit(html DIR src SOURCES parser.c scanner.c ENTRY tree_sitter_html)

qv_grammar_pin(css PACKAGE tree-sitter-css VERSION 0.25.0 LICENSE MIT
  INTEGRITY sha512-FRc9R8ePrwJiUhZsuZ/wcFQ3K8Z+9yCgDrrUjuYswGWlN89UvcB9vslTUGZElQWGwhS8sUw3/r2n4lpb2sxT4Q==)
qv_grammar_unit(css DIR src SOURCES parser.c scanner.c ENTRY tree_sitter_css)

qv_grammar_pin(toml PACKAGE @tree-sitter-grammars/tree-sitter-toml VERSION 0.7.0 LICENSE MIT
  INTEGRITY sha512-873Kl518Qm5ghbWadISY41rwFjee0v+2bU4twwvAw2VAJcWwj2vBo3F3hOCXfbqHaFiqc4qh6eLhkMl2YZJS0g==)
qv_grammar_unit(toml DIR src SOURCES parser.c scanner.c ENTRY tree_sitter_toml)

qv_grammar_pin(xml PACKAGE @tree-sitter-grammars/tree-sitter-xml VERSION 0.7.0 LICENSE MIT
  INTEGRITY sha512-AZHPPHEffNECqe1j6SGtgrQryPymKxniIbwI/9FQHvfhHe2Ug/aec51sJr2JWhE8do1Keaul5Yw2U2AiiPEm8Q==)
qv_grammar_unit(xml DIR xml/src SOURCES parser.c scanner.c ENTRY tree_sitter_xml)

qv_grammar_pin(sql PACKAGE @derekstride/tree-sitter-sql VERSION 0.3.11 LICENSE MIT
  INTEGRITY sha512-YRtTXVWK4n7/3BUGchhGcW/IF1u2ldR2fd0t3Uw7ymbGXcRfiG3v1T6N43jQKXz2LwN+Nx+Ab96T0HtusBVH9g==)
qv_grammar_unit(sql DIR src SOURCES parser.c scanner.c ENTRY tree_sitter_sql)

qv_grammar_pin(hcl PACKAGE @tree-sitter-grammars/tree-sitter-hcl VERSION 1.2.0 LICENSE Apache-2.0
  INTEGRITY sha512-2bVnOojkkdMLevp0G4v3ksbNoOQFc/Pt9GAdWX4i3aykVyI+CkktE1hsF/XAeUQFjwgGrVZnEyeCll5oD7Ibfg==)
qv_grammar_unit(hcl DIR src SOURCES parser.c scanner.c ENTRY tree_sitter_hcl)

qv_grammar_pin(make PACKAGE tree-sitter-make VERSION 1.1.1 LICENSE MIT
  INTEGRITY sha512-szHESi1wObt07uM5a5mwkMjbLHOcgiS5G2YQjU8O+Tfv9RylQBA0umV25lf6gSOefwTsPBnTJGn4SFFdHAVwMg==)
qv_grammar_unit(make DIR src SOURCES parser.c ENTRY tree_sitter_make)

qv_grammar_pin(prisma PACKAGE tree-sitter-prisma VERSION 1.6.0 LICENSE MIT
  INTEGRITY sha512-w3rnsmW+XVVvLeIykMCU0Tevbg23s6xa8wiSrLw+WUTbIBBS47Ds4W9rX0yzPXXFRaOwFPAFooqdv8BQUQxTBA==)
qv_grammar_unit(prisma DIR src SOURCES parser.c ENTRY tree_sitter_prisma)

qv_grammar_pin(vue PACKAGE tree-sitter-vue VERSION 0.2.1 LICENSE MIT
  INTEGRITY sha512-Uy6/ih87qJfoID5Z45Mb3qBqMuFfhnN5u6Ujgrmi/D6SyFIoZSZTAV97yxsejXFdcn4Vw3/XO+agk7ztIdhJLw==)
# Its scanner.cc includes an HTML scanner whose exported names would clash with tree-sitter-html.
qv_grammar_unit(vue DIR src SOURCES parser.c scanner.cc ENTRY tree_sitter_vue
  DEFINES tree_sitter_html_external_scanner_create=vue_html_scanner_create
          tree_sitter_html_external_scanner_destroy=vue_html_scanner_destroy
          tree_sitter_html_external_scanner_scan=vue_html_scanner_scan
          tree_sitter_html_external_scanner_serialize=vue_html_scanner_serialize
          tree_sitter_html_external_scanner_deserialize=vue_html_scanner_deserialize)

qv_grammar_pin(svelte PACKAGE @tree-sitter-grammars/tree-sitter-svelte VERSION 1.0.2 LICENSE MIT
  INTEGRITY sha512-akTvS9ClVhKDf5GtYgcTdPEssMd5TAC/f+TW3nKazVwAmuzUOOHyXz6L2soBF80NmpYhKy4oBBfoba5Yfq10lg==)
qv_grammar_unit(svelte DIR src SOURCES parser.c scanner.c ENTRY tree_sitter_svelte)

qv_grammar_pin(jq PACKAGE tree-sitter-jq VERSION 1.0.2 LICENSE GPL-3.0-or-later
  INTEGRITY sha512-7ojWT3mWyHjFYzedimV1u0haNuWLtzsUhl0Kob+EJGCXUuQHXYLcv6FvRwmjqD7+lUctU9AvH2WA9u9+fEudqg==)
qv_grammar_unit(jq DIR src SOURCES parser.c ENTRY tree_sitter_jq)
