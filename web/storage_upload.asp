<!-- #include file="_common.inc" -->
<%
RequireLogin
Dim path, fo, up, i, failure
path = Request.QueryString("path")
failure = ""
If IsPost() Then
  On Error Resume Next
  Set fo = CurrentUser.GetNSFolder(path)
  If Err.Number = 0 Then
    Set up = Server.CreateObject("Quorvex.FileUp")
    up.Upload
  End If
  If Err.Number = 0 Then
    For i = 0 To up.FileCount - 1
      If Not up.FileSave(i, fo.TruePath & "/" & up.FileName(i)) Then failure = "文件保存失败: " & up.FileName(i)
    Next
  End If
  If Err.Number <> 0 Then failure = Err.Description
  Err.Clear
  On Error GoTo 0
End If
If failure <> "" Then
  Response.Redirect "storage.asp?path=" & U(path) & "&error=" & U(failure)
End If
Response.Redirect "storage.asp?path=" & U(path)
%>
