// Registers the vantrel_gw functions with Scilab, in the order of the
// gateway table. vantrel_gw.so lies in the folder of this script.
vantrel_gw_dir = get_absolute_file_path("loader.sce");
addinter(vantrel_gw_dir + "vantrel_gw.so", "vantrel_gw", ..
         ["vtl_AInf", "vtl_AInf_Scan", "vtl_AOutf", "vtl_AOutf_Scan", ..
          "vtl_DIn", "vtl_BIn", "vtl_DOut", "vtl_BOut", ..
          "vtl_TestParam", "vtl_get_Error_String", "vtl_Reinit"]);
clear vantrel_gw_dir;
